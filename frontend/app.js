// The entry module: it imports the page modules and hands them to the shell, then
// starts the window. Nothing imports this module.
//
// Adding a page
// -------------
// 1. Write one module, frontend/NAME.js, that imports what it needs from shell.js
//    (state, render, refresh, showDialog, showToast, open ...), base.js (call, esc,
//    icon ...) and i18n.js (t ...), keeps its own state, and exports
//      export const page = { name: 'NAME', tab: 'nav.NAME', view() { ... }, ... };
//    (a part of a page with no view of its own exports a `feature` instead). The
//    members it may have (enter, leave, actions, forms, sessionEnded ...) are listed
//    above registerPage and registerFeature in shell.js. Its sessionEnded hook is
//    the only place its state goes back to empty when the user signs out.
// 2. Add one line below: registerPage(NAME.page) or registerFeature(NAME.feature).
//    Navigation tabs follow the order of registration.
// A page module never imports this file or another module that imports it; the
// page unit tests fail on any import circle.
import { registerPage, registerFeature, start } from './shell.js';
import * as login from './login.js';
import * as connect from './connect.js';
import * as usage from './usage.js';
import * as wallet from './wallet.js';
import * as updates from './updates.js';

registerPage(login.page);
registerPage(connect.page);
registerPage(usage.page);
registerPage(wallet.page);
registerFeature(updates.feature);

start();
