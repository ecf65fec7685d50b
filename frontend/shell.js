// The page shell: the shared state, the registries the page modules plug into, the
// snapshot reads, the render cycle, the header, the dialog, the pop-up menus, toasts
// and announcements, and the one listener each for clicks, typing and submits.
//
// It imports no page module: pages and features are handed in by the entry module
// (app.js) through registerPage and registerFeature, so a page can import from here
// without ever closing a circle.
import { call, esc, icon, mark, usd, langButton, fillLangMenu, modelMenuPlacement, menuKeyTarget } from './base.js';
import { t, getLocale, switchLocale, onLocaleChange, startLocale, fmtList } from './i18n.js';
import * as cat from './cat.js';

// ---------------------------------------------------------------------------
// Shared state: the shell's own slice. Each page module keeps its own slice in its
// own module and resets it in its sessionEnded hook.

export const state = {
  phase: 'boot', // boot | login | app | error (no snapshot could be read)
  screen: '', // the page shown in `app`: a registered page name
  snap: null, // the last snapshot
  problem: null, // the failure of the last snapshot read (a BridgeError), or null
  stale: undefined, // the lists shown are from an earlier snapshot
  drawMark: true, // the mascot wakes on the next render
};

// ---------------------------------------------------------------------------
// Registries

const pages = new Map(); // name -> page, in registration order
const features = []; // every registered page and feature, in registration order
const actions = new Map(); // data-action -> handler(element, event)
const forms = new Map(); // form id -> submit(form)

// A page is a feature with a view. Members (all optional but name and view):
//   name      its navigation target (data-nav) and state.screen value
//   tab       catalogue key of its navigation tab; pages without one have no tab
//   phase     'app' (default) or 'login': the page drawn while signed out
//   title()   the section in the document title (default: the tab's text)
//   view()    markup of the main area
//   enter()   after navigation shows it (load data, render again if still there)
//   leave()   before navigation shows another page
//   painted() after every render that drew it (charts, totals)
//   refreshed() after the header's refresh button read the snapshot again
export function registerPage(page) {
  if (!page || !page.name || typeof page.view !== 'function') throw new Error('a page needs a name and a view');
  if (pages.has(page.name)) throw new Error(`page "${page.name}" is registered twice`);
  pages.set(page.name, page);
  const forget = registerFeature(page);
  return () => {
    pages.delete(page.name);
    forget();
  };
}

// A feature's members (all optional):
//   actions { name: run(element, event) }   clicks on [data-action="name"]
//   forms { id: submit(form) }              submits of <form id="id">
//   input(event) -> true when it handled the typing
//   sessionEnded({ expired })               the session ended: reset this feature's state
//   busy() -> true while its work runs (the mascot keeps wagging)
//   installing(installs)                    an install is running (GET /local/install)
//   dialogClosed()                          the dialog was closed
//   header() / gate() / accountMenu()       markup for the header's slot, above the
//                                           view, and in the account menu
//   lock() -> null, or the actions that still work while it holds the window
//   rendered()                              after every render of the window
//   menus { id: fill(menu, button) -> { headings, items } }
//   load()                                  awaited beside the first snapshot read
//   started()                               after the first render
// Returns a function that takes the feature out again.
export function registerFeature(feature) {
  if (features.includes(feature)) return () => {};
  const names = Object.keys(feature.actions || {});
  const ids = Object.keys(feature.forms || {});
  for (const name of names) {
    if (actions.has(name) || SHELL_ACTIONS[name]) throw new Error(`action "${name}" is registered twice`);
  }
  for (const id of ids) {
    if (forms.has(id)) throw new Error(`form "${id}" is registered twice`);
  }
  features.push(feature);
  for (const name of names) actions.set(name, feature.actions[name]);
  for (const id of ids) forms.set(id, feature.forms[id]);
  return () => {
    const i = features.indexOf(feature);
    if (i >= 0) features.splice(i, 1);
    for (const name of names) if (actions.get(name) === feature.actions[name]) actions.delete(name);
    for (const id of ids) if (forms.get(id) === feature.forms[id]) forms.delete(id);
  };
}

const tabPages = () => [...pages.values()].filter((p) => p.tab && (p.phase || 'app') === 'app');
const loginPage = () => [...pages.values()].find((p) => p.phase === 'login') || null;

function currentPage() {
  if (state.phase === 'login') return loginPage();
  if (state.phase !== 'app') return null;
  const page = pages.get(state.screen);
  return page && (page.phase || 'app') === 'app' ? page : tabPages()[0] || null;
}

// The first page of the navigation: where a new session starts.
export function homePage() {
  return tabPages()[0]?.name || '';
}

// ---------------------------------------------------------------------------
// Snapshot reads

let refreshSeq = 0;
let fullArrived = false;

export const signedIn = () => state.snap?.signed_in === true;

export function hasUser() {
  const u = state.snap?.user;
  return !!(u && u.id);
}

export function balance() {
  const b = state.snap?.user?.balance;
  return typeof b === 'number' && Number.isFinite(b) ? b : null;
}

// What belongs to the account; the rest of a snapshot (Magpie, fixture mode) does not
// change with the session.
const ACCOUNT_PARTS = ['user', 'groups', 'keys', 'image_links', 'pricing', 'monitor'];
const KEEP_WHEN_STALE = ['groups', 'keys', 'image_links', 'pricing', 'monitor'];

const isSnapshot = (v) => !!v && typeof v === 'object' && !Array.isArray(v) && typeof v.signed_in === 'boolean';

// A failed read may still carry a snapshot built while the site failed. A read that was
// interrupted or met the service closing built none, whatever it carries. A failed read
// never signs the window out: only a good snapshot or a login_required answer does.
function snapshotOf(failure) {
  if (failure.code === 'interrupted' || failure.code === 'closed') return null;
  if (!isSnapshot(failure.data)) return null;
  return signedIn() && failure.data.signed_in !== true ? null : failure.data;
}

function takeFailedSnapshot(next) {
  const prev = state.snap;
  const taken = { ...next };
  const hadGroups = Array.isArray(prev?.groups) && prev.groups.length > 0;
  const noGroups = !Array.isArray(taken.groups) || taken.groups.length === 0;
  // Built while the site failed: keep the last good lists on screen.
  if (hadGroups && noGroups && taken.signed_in) {
    if (!(taken.user && taken.user.id)) taken.user = prev.user;
    for (const k of KEEP_WHEN_STALE) taken[k] = prev[k];
    state.stale = true;
  }
  state.snap = taken;
}

// The phase follows the last snapshot; without one the window can only say what
// went wrong.
function phaseNow() {
  if (!isSnapshot(state.snap)) return 'error';
  return signedIn() ? 'app' : 'login';
}

// Reads the full snapshot (with a rescan when asked). A read that fails keeps what
// the window shows and records the failure in `problem`; only a snapshot that says
// signed out (or a login_required answer) shows the sign-in page. Answers whether the
// read succeeded.
export async function refresh(rescan = false) {
  const seq = ++refreshSeq;
  let snap = null;
  let failure = null;
  try {
    snap = await call('GET', rescan ? '/local/state?rescan=1' : '/local/state');
  } catch (e) {
    failure = e;
  }
  if (seq !== refreshSeq) return false; // a newer read is under way and wins
  const wasSignedIn = signedIn();
  const wasApp = state.phase === 'app';
  if (!failure) {
    state.snap = isSnapshot(snap) ? snap : null;
    state.problem = null;
    state.stale = undefined;
    fullArrived = true;
  } else {
    const built = snapshotOf(failure);
    if (built) {
      takeFailedSnapshot(built);
      fullArrived = true;
    }
    if (failure.code === 'login_required') {
      state.snap = { ...(state.snap || {}), signed_in: false };
      state.problem = null;
    } else {
      state.problem = failure;
    }
  }

  await readInstalls();

  if (wasSignedIn && isSnapshot(state.snap) && !signedIn()) endSession({ expired: wasApp });
  if (state.phase !== 'boot') state.phase = phaseNow();
  return !failure;
}

const INSTALLING = new Set(['checking', 'downloading', 'verifying', 'installing', 'restarting']);

async function readInstalls() {
  try {
    const installs = await call('GET', '/local/install');
    if (!installs || typeof installs !== 'object') return;
    if (Object.values(installs).some((p) => !!p && INSTALLING.has(p.state))) {
      for (const f of [...features]) f.installing?.(installs);
    }
  } catch {
    /* install states are best effort */
  }
}

// The account part answers while a long operation holds the full snapshot back.
async function refreshQuick() {
  try {
    const snap = await call('GET', '/local/state?part=account');
    if (!fullArrived && isSnapshot(snap)) {
      state.snap = snap;
      state.problem = null;
      if (state.phase !== 'boot') state.phase = phaseNow();
    }
    return true;
  } catch {
    return false;
  }
}

// A sign-in (or sign-up, or reset) succeeded: the session's own answer says who is
// signed in, so a snapshot read that fails next cannot make it look signed out.
export function sessionStarted(view) {
  const next = { ...(state.snap || {}) };
  for (const k of ACCOUNT_PARTS) delete next[k];
  next.signed_in = true;
  if (view && view.user) next.user = view.user;
  state.snap = next;
  state.problem = null;
  state.stale = undefined;
  state.screen = homePage();
}

// The one way a session ends in the window, whether the user signed out or the
// snapshot says the session is gone: the account's part of the snapshot goes, and
// every feature resets its own state. `expired` tells that the user did not ask.
export function endSession({ expired = false } = {}) {
  const next = { ...(state.snap || {}) };
  for (const k of ACCOUNT_PARTS) delete next[k];
  next.signed_in = false;
  state.snap = next;
  state.problem = null;
  state.stale = undefined;
  state.screen = homePage();
  state.drawMark = true;
  state.phase = 'login';
  for (const f of [...features]) f.sessionEnded?.({ expired });
}

// ---------------------------------------------------------------------------
// Render

function initial() {
  const u = state.snap?.user || {};
  const from = String(u.email || u.username || '').trim();
  const first = Array.from(from)[0];
  return first ? first.toUpperCase() : '·';
}

const slot = (hook) => features.map((f) => f[hook]?.() || '').join('');

export function header() {
  if (state.phase !== 'app') {
    return `<header class="bar bar-login"><div class="bar-end">${langButton()}</div></header>`;
  }
  const tabs = tabPages()
    .map((page) => {
      const current = page === currentPage();
      return (
        `<button type="button" class="tab${current ? ' is-current' : ''}" data-nav="${esc(page.name)}"` +
        `${current ? ' aria-current="page"' : ''}>${esc(t(page.tab))}</button>`
      );
    })
    .join('');
  const b = balance();
  const pill =
    hasUser() && b !== null
      ? `<button type="button" class="pill balance-pill${b < 1 ? ' is-low' : ''}" data-nav="${esc(pages.has('wallet') ? 'wallet' : '')}" title="${esc(
          t('header.balanceTitle'),
        )}">${icon('wallet', 13)}<span>${esc(usd(b))}</span></button>`
      : '';
  const accountLabel = t('header.account');
  return (
    `<header class="bar">` +
    `<div class="brand">${mark(true)}<span class="brand-name">${esc(t('app.name'))}</span></div>` +
    `<nav class="tabs" aria-label="${esc(t('nav.pages'))}">${tabs}</nav>` +
    `<div class="bar-end">` +
    `<span class="update-slot">${slot('header')}</span>` +
    pill +
    langButton() +
    `<button type="button" class="icon-btn" data-action="refresh" title="${esc(t('header.refreshTitle'))}" aria-label="${esc(
      t('header.refreshTitle'),
    )}">${icon('redo')}</button>` +
    `<button type="button" class="avatar" popovertarget="account-menu" aria-haspopup="true" aria-expanded="false" ` +
    `aria-controls="account-menu" title="${esc(accountLabel)}" aria-label="${esc(accountLabel)}">${esc(initial())}</button>` +
    `</div></header>`
  );
}

// What the window shows when no snapshot could be read at all: what happened and a
// way to try again. It never pretends to be the sign-in page.
function problemView() {
  const text = state.problem ? state.problem.message : t('base.backendUnavailable');
  return (
    `<div class="auth"><section class="card auth-card start-problem${
      document.querySelector('#main .start-problem') ? ' is-still' : ''
    }" aria-labelledby="start-problem-title">` +
    `<div class="auth-mark">${mark(false)}</div>` +
    `<h1 class="auth-title" id="start-problem-title">${esc(t('app.startProblemTitle'))}</h1>` +
    `<div class="problem" role="alert">${icon('info', 14)}<span class="problem-text">${esc(text)}</span></div>` +
    `<div class="gate-actions"><button type="button" class="btn btn-primary btn-block" data-action="refresh" data-autofocus>` +
    `${icon('redo', 13)}${esc(t('common.retry'))}</button></div></section></div>`
  );
}

function sectionTitle(page) {
  if (!page) return t('app.startProblemTitle');
  if (page.title) return page.title();
  return page.tab ? t(page.tab) : '';
}

function fixtureMode() {
  if (state.snap && typeof state.snap.fixture === 'boolean') return state.snap.fixture;
  const boot = globalThis.window?.VELLOR ?? globalThis.VELLOR;
  return !!boot?.fixture;
}

// What the user typed survives a render, unless the page itself changed what the
// field should hold (its markup's value differs from the last render's).
function typedValues(root) {
  const kept = new Map();
  for (const el of root.querySelectorAll('#main input[id], #main textarea[id]')) {
    if (el.type === 'hidden') continue;
    kept.set(el.id, {
      tag: el.tagName,
      value: el.value,
      initial: el.defaultValue,
      checked: el.checked,
      initialChecked: el.defaultChecked,
    });
  }
  return kept;
}

function restoreTyped(kept) {
  for (const [id, k] of kept) {
    const el = document.getElementById(id);
    if (!el || el.tagName !== k.tag || !el.closest('#main')) continue;
    if (el.type === 'checkbox' || el.type === 'radio') {
      if (el.defaultChecked === k.initialChecked) el.checked = k.checked;
    } else if (el.defaultValue === k.initial) {
      el.value = k.value;
    }
  }
}

// Marks that keep playing across renders, by the place they sit in.
const MARK_SLOTS = ['.bar [data-cat]', '#main [data-cat]'];

export function render(focus = false) {
  if (state.phase === 'boot') return;
  const win = document.getElementById('window');
  if (!win) return;
  const keptMarks = MARK_SLOTS.map((sel) => win.querySelector(sel));
  const typed = typedValues(win);
  const page = currentPage();
  if (page && state.phase === 'app') state.screen = page.name;
  const view = page ? page.view() : problemView();
  const mainClass = state.phase === 'app' ? `main-${esc(page?.name || '')}` : 'main-login';
  const banner = fixtureMode()
    ? `<div class="fixture-banner" role="note">${icon('info', 13)}<span>${esc(t('app.fixtureBanner'))}</span></div>`
    : '';
  win.innerHTML =
    header() + slot('gate') + `<main id="main" class="main ${mainClass}" tabindex="-1">${view}</main>` + banner;
  win.classList.toggle('is-login', state.phase !== 'app');
  restoreTyped(typed);
  MARK_SLOTS.forEach((sel, i) => {
    const fresh = win.querySelector(sel);
    const old = keptMarks[i];
    if (fresh && old && old.dataset.cat === fresh.dataset.cat) fresh.replaceWith(old);
  });
  if (page && state.phase === 'app') page.painted?.();
  for (const f of [...features]) f.rendered?.();
  document.title = t('app.titleWithSection', { section: sectionTitle(page) });
  if (focus) {
    const field = win.querySelector('#main [data-autofocus]');
    (field || document.getElementById('main'))?.focus({ preventScroll: !field });
  }
  if (state.drawMark) {
    state.drawMark = false;
    cat.wake(catIn());
  } else {
    const mk = catIn();
    if (mk && !cat.mood(mk)) cat.wag(mk);
  }
}

// Renders again without losing the reader's place: the main area's scroll and the
// focused control (found again by its id, or by its action, group and kind).
export function renderInPlace() {
  const main = document.getElementById('main');
  const top = main ? main.scrollTop : 0;
  const a = document.activeElement;
  const key =
    a && a !== document.body && a.closest('#window')
      ? { action: a.dataset?.action, nav: a.dataset?.nav, group: a.dataset?.group, kind: a.dataset?.kind, id: a.id }
      : null;
  const caret = key?.id && typeof a.selectionStart === 'number' ? [a.selectionStart, a.selectionEnd] : null;
  render(false);
  const next = document.getElementById('main');
  if (next) next.scrollTop = top;
  if (!key) return;
  let el = key.id ? document.getElementById(key.id) : null;
  if (!el && (key.action || key.nav)) {
    const sel = [
      key.action ? `[data-action="${CSS.escape(key.action)}"]` : `[data-nav="${CSS.escape(key.nav)}"]`,
      key.group ? `[data-group="${CSS.escape(key.group)}"]` : '',
      key.kind ? `[data-kind="${CSS.escape(key.kind)}"]` : '',
    ].join('');
    el = document.querySelector(`#window ${sel}`);
  }
  el?.focus({ preventScroll: true });
  if (el && caret) {
    try {
      el.setSelectionRange(caret[0], caret[1]);
    } catch {
      /* not a text field */
    }
  }
}

// Shows the first page of the navigation with focus (after signing in).
export function goHome() {
  state.screen = homePage();
  render(true);
}

// ---------------------------------------------------------------------------
// Toast and live region

let toastTimer = 0;
let toastLeave = 0;

// Shows the toast line; it goes 4 seconds after the last call.
export function showToast(message) {
  const el = document.getElementById('toast');
  if (!el || !message) return;
  clearTimeout(toastTimer);
  clearTimeout(toastLeave);
  el.textContent = String(message);
  el.hidden = false;
  el.classList.remove('leaving');
  // Shown in the top layer so it stays above an open dialog.
  if (typeof el.showPopover === 'function') {
    try {
      if (el.matches(':popover-open')) el.hidePopover();
      el.showPopover();
    } catch {
      /* not a popover in this document: the hidden flag is enough */
    }
  }
  toastTimer = setTimeout(hideToast, 4000);
}

function hideToast() {
  const el = document.getElementById('toast');
  if (!el) return;
  el.classList.add('leaving');
  toastLeave = setTimeout(() => {
    el.hidden = true;
    el.classList.remove('leaving');
    if (typeof el.hidePopover === 'function') {
      try {
        if (el.matches(':popover-open')) el.hidePopover();
      } catch {
        /* already hidden */
      }
    }
  }, 150);
}

let sayTimer = 0;

// Writes into the polite live region; emptied first so a repeated message is read
// again.
export function say(message) {
  const el = document.getElementById('announcement');
  if (!el) return;
  clearTimeout(sayTimer);
  el.textContent = '';
  sayTimer = setTimeout(() => {
    el.textContent = String(message ?? '');
  }, 60);
}

export async function copyText(text, message) {
  let done = false;
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(String(text));
      done = true;
    }
  } catch {
    done = false;
  }
  if (!done) {
    const area = document.createElement('textarea');
    area.value = String(text);
    area.setAttribute('readonly', '');
    area.className = 'copy-buffer';
    document.body.appendChild(area);
    area.select();
    try {
      done = document.execCommand('copy');
    } catch {
      done = false;
    }
    area.remove();
  }
  if (done) showToast(message || t('common.copied'));
  return done;
}

// Site pages open in the user's language.
const SITE_TARGETS = new Set(['orders', 'site-usage', 'register', 'forgot-password']);

// Opens a page outside the window; a failure becomes a toast.
export async function open(target, extra = {}) {
  const body = SITE_TARGETS.has(target) ? { target, lang: getLocale(), ...extra } : { target, ...extra };
  try {
    return await call('POST', '/local/open', body);
  } catch (e) {
    showToast(e.message);
    return undefined;
  }
}

// Opens a Magpie page; when Magpie was already running its window may stay behind,
// so say which page to click.
export async function openMagpie(target, page) {
  const opened = await open(target);
  if (opened && opened.already_running) showToast(t('base.magpieRunningHint', { page }));
  return opened;
}

// ---------------------------------------------------------------------------
// The mascot's moods

// The cat that reacts to work: the header's, or the card's while signed out.
export function catIn(root = document) {
  return root.querySelector('#window .bar [data-cat]') || root.querySelector('#window #main [data-cat]');
}

export function wag() {
  cat.wag(catIn());
}

// Whether some feature's work (a connect, a connect-all run) is running.
export function workRunning() {
  return features.some((f) => f.busy?.());
}

// A rest once work is done, unless some feature's work is still running.
export function workDone() {
  if (workRunning()) return;
  cat.settle(catIn());
}

// ---------------------------------------------------------------------------
// Dialog

let dialogReturn = null;
let dialogReturnKey = null; // how to find the opener again if a redraw replaced it

// What names a control across redraws: its id, or its action with what it acts on.
function controlKey(el) {
  if (!el || el === document.body) return null;
  const d = el.dataset || {};
  return { id: el.id, action: d.action, nav: d.nav, group: d.group, kind: d.kind, tool: d.tool, key: d.key };
}

function findControl(key) {
  if (!key) return null;
  if (key.id) return document.getElementById(key.id);
  const attr = (name, value) => (value ? `[data-${name}="${CSS.escape(value)}"]` : '');
  // A control that keeps its place but changes what it does (a switch) carries a key.
  if (key.tool && key.key) return document.querySelector(`#window ${attr('tool', key.tool)}${attr('key', key.key)}`);
  if (!key.action && !key.nav) return null;
  return document.querySelector(
    `#window ${key.action ? attr('action', key.action) : attr('nav', key.nav)}${attr('group', key.group)}${attr('kind', key.kind)}${attr('tool', key.tool)}`,
  );
}

const dialogEl = () => document.getElementById('dialog');

export function showDialog(title, body, bar = '', extra = '') {
  const dlg = dialogEl();
  if (!dlg) return;
  if (!dlg.open) {
    dialogReturn = document.activeElement;
    dialogReturnKey = controlKey(dialogReturn);
  }
  const titleEl = document.getElementById('dialog-title');
  titleEl.textContent = title;
  dlg.querySelector('.dialog-extra').innerHTML = extra;
  const close = dlg.querySelector('.dialog-close');
  close.setAttribute('aria-label', t('common.close'));
  close.title = t('common.close');
  dlg.querySelector('.dialog-body').innerHTML = body;
  const barEl = dlg.querySelector('.dialog-bar');
  barEl.innerHTML = bar;
  barEl.hidden = !bar;
  if (!dlg.open) dlg.showModal();
  titleEl.focus();
}

export function closeDialog() {
  const dlg = dialogEl();
  if (dlg && dlg.open) dlg.close();
}

function onDialogClosed() {
  const dlg = dialogEl();
  for (const f of [...features]) f.dialogClosed?.();
  dlg.classList.remove('guide');
  const back = dialogReturn && dialogReturn.isConnected ? dialogReturn : findControl(dialogReturnKey);
  dialogReturn = null;
  dialogReturnKey = null;
  if (back && back !== document.body) back.focus();
  else document.getElementById('main')?.focus();
}

// ---------------------------------------------------------------------------
// Menus (native pop-overs)

let invoker = null;

function menuButtons(menu) {
  return Array.from(document.querySelectorAll(`[popovertarget="${menu.id}"]`));
}

function itemsOf(menu) {
  return Array.from(menu.querySelectorAll('.menu-item:not([disabled])'));
}

const GAP = 6;
const EDGE = 8;

// Right-aligned under its button, kept clear of the window's right edge.
function placeUnder(menu, button) {
  if (!button) return;
  const r = button.getBoundingClientRect();
  const width = document.documentElement.clientWidth;
  menu.style.top = `${Math.round(r.bottom + GAP)}px`;
  menu.style.left = 'auto';
  menu.style.right = `${Math.round(Math.max(EDGE, width - r.right))}px`;
  menu.style.bottom = 'auto';
}

export function placeModelMenu(button, headings, items) {
  const menu = document.getElementById('model-menu');
  if (!menu || !button) return;
  const p = modelMenuPlacement(
    button.getBoundingClientRect(),
    { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
    headings,
    items,
  );
  Object.assign(menu.style, {
    top: `${Math.round(p.top)}px`,
    left: `${Math.round(p.left)}px`,
    right: 'auto',
    bottom: 'auto',
    width: `${Math.round(p.width)}px`,
  });
}

function fillAccountMenu(menu) {
  const u = state.snap?.user || {};
  const who = u.email || u.username || '';
  const b = balance();
  menu.innerHTML =
    `<div class="menu-head">${who ? `<p class="menu-user">${esc(who)}</p>` : ''}` +
    `${b !== null && hasUser() ? `<p class="menu-balance">${esc(t('menu.balance', { balance: usd(b) }))}</p>` : ''}</div>` +
    `<button type="button" class="menu-item" data-action="orders">${icon('receipt')}<span>${esc(
      t('menu.ordersOnSite'),
    )}</span>${icon('external', 12)}</button>` +
    slot('accountMenu') +
    `<div class="menu-sep" role="separator"></div>` +
    `<button type="button" class="menu-item" data-action="logout">${icon('logout')}<span>${esc(t('menu.logout'))}</span></button>`;
}

function onMenuBeforeToggle(e) {
  const menu = e.currentTarget;
  if (e.newState !== 'open') return;
  const button =
    invoker && invoker.getAttribute('popovertarget') === menu.id && invoker.isConnected
      ? invoker
      : menuButtons(menu).find((b) => b.offsetParent !== null);
  if (menu.id === 'account-menu') {
    fillAccountMenu(menu);
    placeUnder(menu, button);
    return;
  }
  if (menu.id === 'lang-menu') {
    fillLangMenu();
    // Under a gate's own language button when a gate shows one.
    const gateButton = document.querySelector('.update-gate [popovertarget="lang-menu"]');
    placeUnder(menu, gateButton || button);
    return;
  }
  const fill = features.find((f) => f.menus?.[menu.id])?.menus[menu.id];
  if (fill) {
    const rows = fill(menu, button) || { headings: 0, items: 0 };
    placeModelMenu(button, rows.headings, rows.items);
  }
}

function onMenuToggle(e) {
  const menu = e.currentTarget;
  const isOpen = e.newState === 'open';
  for (const b of menuButtons(menu)) b.setAttribute('aria-expanded', String(isOpen));
  if (!isOpen) return;
  const items = itemsOf(menu);
  const chosen = menu.querySelector('.menu-item[aria-checked="true"]');
  (menu.id === 'account-menu' ? items[0] : chosen || items[0])?.focus();
}

function onMenuKey(e) {
  const menu = e.currentTarget;
  const items = itemsOf(menu);
  const next = menuKeyTarget(e.key, items.indexOf(document.activeElement), items.length);
  if (next < -1) return;
  e.preventDefault();
  if (next >= 0) items[next].focus();
}

export function hideMenu(id) {
  const menu = document.getElementById(id);
  try {
    if (menu && menu.matches(':popover-open')) menu.hidePopover();
  } catch {
    /* closed already */
  }
}

// ---------------------------------------------------------------------------
// Navigation and actions

function navigate(screen) {
  const next = pages.get(screen);
  if (!next || !next.tab || state.phase !== 'app') return;
  hideMenu('account-menu');
  const now = currentPage();
  if (next === now) return;
  now?.leave?.();
  state.screen = screen;
  render(true);
  next.enter?.();
}

async function onRefresh() {
  wag();
  const ok = await refresh(true);
  workDone();
  renderInPlace();
  if (state.phase === 'app') currentPage()?.refreshed?.();
  // Said on screen, not only to screen readers: the toast line is a live region.
  showToast(ok ? detectedText() : state.problem?.message);
}

function detectedText() {
  const s = state.snap || {};
  const engine = s.engine || {};
  if (!engine.installed) return t('header.noMagpie');
  const apps = [`Magpie${engine.version ? ` ${engine.version}` : ''}`];
  const imageGroups = (s.groups || []).some((g) => (g.import_targets || []).includes('image'));
  if (imageGroups && s.cherry?.installed) apps.push(`Cherry Studio${s.cherry.version ? ` ${s.cherry.version}` : ''}`);
  return t('header.detected', { apps: fmtList(apps) });
}

const SHELL_ACTIONS = {
  'set-locale': async (el) => {
    hideMenu('lang-menu');
    if (await switchLocale(el.dataset.locale)) {
      // The button that opened the menu went with the old header: focus its successor.
      (document.querySelector('.update-gate .lang-btn') || document.querySelector('#window .lang-btn'))?.focus();
    }
  },
  refresh: () => onRefresh(),
  orders: () => {
    hideMenu('account-menu');
    open('orders');
  },
  'close-dialog': () => closeDialog(),
};

// While a feature holds the window (a required update), only the actions it names and
// the language choice work.
function allowedWhileLocked() {
  for (const f of features) {
    const allowed = f.lock?.();
    if (allowed) return new Set([...allowed, 'set-locale']);
  }
  return null;
}

function onClick(e) {
  const el = e.target.closest('[data-action], [data-nav]');
  if (!el || !el.closest('body')) return;
  if (el.disabled || el.getAttribute('aria-disabled') === 'true') return;
  const action = el.dataset.action || '';
  const allowed = allowedWhileLocked();
  if (allowed && !allowed.has(action)) {
    e.preventDefault();
    return;
  }
  if (el.tagName === 'A') e.preventDefault();
  if (el.dataset.nav) {
    navigate(el.dataset.nav);
    return;
  }
  const run = SHELL_ACTIONS[action] || actions.get(action);
  if (run) run(el, e);
}

function onInput(e) {
  for (const f of [...features]) if (f.input?.(e)) return;
}

function onSubmit(e) {
  e.preventDefault();
  if (allowedWhileLocked()) return;
  const form = e.target;
  forms.get(form.id)?.(form);
}

// ---------------------------------------------------------------------------
// Static texts, theme and the desktop shell

function applyStatic() {
  const skip = document.querySelector('.skip-link');
  if (skip) skip.textContent = t('app.skipToMain');
  const boot = document.querySelector('#window .boot');
  if (boot) boot.textContent = t('app.booting');
  const labels = { 'account-menu': 'header.account', 'lang-menu': 'header.language', 'model-menu': 'tools.drawModelAria' };
  for (const [id, key] of Object.entries(labels)) document.getElementById(id)?.setAttribute('aria-label', t(key));
  const close = document.querySelector('#dialog .dialog-close');
  if (close) close.setAttribute('aria-label', t('common.close'));
}

// Colours swap at once when the system theme flips: no transitions for two frames.
function watchTheme() {
  if (typeof matchMedia !== 'function') return;
  const q = matchMedia('(prefers-color-scheme: dark)');
  q.addEventListener('change', () => {
    const root = document.documentElement;
    root.classList.add('theme-swap');
    requestAnimationFrame(() => requestAnimationFrame(() => root.classList.remove('theme-swap')));
  });
}

const SHELL_SCHEME = 'velloran:';
const SHELL_HOST = 'app';

function markDesktopShell() {
  const inShell = location.protocol === SHELL_SCHEME || location.hostname === SHELL_HOST;
  if (!inShell) return;
  const root = document.documentElement;
  root.dataset.shell = 'desktop';
  if (/Macintosh|Mac OS X/.test(navigator.userAgent)) root.classList.add('is-mac');
  const s = document.createElement('script');
  s.src = '/shell/runtime.js';
  s.async = true;
  s.onerror = () => s.remove();
  document.head.appendChild(s);
}

function wire() {
  document.addEventListener('click', onClick);
  // Remember which button opened a pop-over: its activation comes after this.
  document.addEventListener(
    'click',
    (e) => {
      const b = e.target.closest?.('[popovertarget]');
      if (b) invoker = b;
    },
    true,
  );
  document.addEventListener('input', onInput);
  document.addEventListener('submit', onSubmit);
  for (const id of ['account-menu', 'lang-menu', 'model-menu']) {
    const menu = document.getElementById(id);
    if (!menu) continue;
    menu.addEventListener('beforetoggle', onMenuBeforeToggle);
    menu.addEventListener('toggle', onMenuToggle);
    if (id !== 'account-menu') menu.addEventListener('keydown', onMenuKey);
  }
  const dlg = dialogEl();
  if (dlg) {
    dlg.addEventListener('close', onDialogClosed);
    // A click on the backdrop lands on the dialog element itself.
    dlg.addEventListener('click', (e) => {
      if (e.target === dlg) dlg.close();
    });
  }
  onLocaleChange(() => {
    applyStatic();
    const account = document.getElementById('account-menu');
    if (account && account.matches(':popover-open')) fillAccountMenu(account);
    renderInPlace();
  });
  watchTheme();
}

// ---------------------------------------------------------------------------
// Start

// Called once by the entry module after every page and feature is registered.
export async function start() {
  await startLocale();
  applyStatic();
  markDesktopShell();
  wire();
  state.screen = homePage();

  const full = refresh();
  const [quickOk] = await Promise.all([
    refreshQuick(),
    ...features.map((f) => Promise.resolve(f.load?.()).catch(() => {})),
  ]);
  const early = quickOk && !fullArrived && signedIn();
  if (!early) await full;
  state.phase = phaseNow();
  render(true);
  for (const f of [...features]) f.started?.();
  if (early) {
    await full;
    renderInPlace();
  }
}
