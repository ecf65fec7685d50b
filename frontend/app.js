// The page shell: start sequence, snapshot reads, the render cycle, header,
// dialog, pop-up menus and the one listener each for clicks, typing and submits.
//
// How page modules plug in
// ------------------------
// * A page of the signed-in window is an entry of PAGES, keyed by its navigation
//   target: { tab, view(), enter?(), leave?(), painted?(), reread?() }.
//   `view` returns the markup of the main area; `enter` runs after the page is
//   shown by navigation (load data, render again if still there); `leave` before
//   another page is shown; `painted` after every render of this page (charts,
//   totals); `reread` when the header's refresh button is pressed on the usage
//   page and its data is a minute old.
// * A feature module (models, tools, USDT ...) goes into FEATURES:
//   { actions?, input?(event) -> true when handled, forms? { id: submit(form) },
//     signedOut?(), dialogClosed?(), installing?(installs) }.
// * The update notices fill the hooks of UPDATES.
// Later modules import what they need from base.js and from here (refresh,
// render, showDialog, closeDialog, placeModelMenu), and are wired in this file.
import {
  state,
  call,
  esc,
  icon,
  logo,
  mark,
  say,
  usd,
  open,
  langButton,
  fillLangMenu,
  catIn,
  wag,
  workDone,
  modelMenuPlacement,
  menuKeyTarget,
} from './base.js';
import { t, setLocale, onLocaleChange, startLocale, fmtList } from './i18n.js';
import * as cat from './cat.js';
import * as login from './login.js';

export { state };

// ---------------------------------------------------------------------------
// Registries

const hasUser = () => {
  const u = state.snap?.user;
  return !!(u && u.id);
};
const balance = () => {
  const b = state.snap?.user?.balance;
  return typeof b === 'number' && Number.isFinite(b) ? b : null;
};

export const PAGES = {
  connect: { tab: 'nav.connect', view: connectOverview },
  usage: { tab: 'nav.usage', view: usageOverview },
  wallet: { tab: 'nav.wallet', view: walletOverview },
};

export const FEATURES = [];

export const UPDATES = {
  load: async () => {},
  start: () => {},
  button: () => '',
  gate: () => '',
  menuItem: () => '',
  required: () => false,
  actions: {},
};

const NAV = ['connect', 'usage', 'wallet'];

// While a required update is pending, only these clicks go through.
const LOCKED_ALLOWED = new Set(['update-install', 'update-check', 'set-locale']);

// ---------------------------------------------------------------------------
// Snapshot reads

let refreshSeq = 0;
let fullArrived = false;

const signedIn = () => state.snap?.signed_in === true;

const KEEP_WHEN_STALE = ['groups', 'keys', 'image_links', 'pricing', 'monitor'];

// Reads the full snapshot (with a rescan when asked) and moves the window to the
// sign-in or the signed-in phase accordingly.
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
  const wasApp = state.phase === 'app';
  const prev = state.snap;
  if (!failure) {
    state.snap = snap && typeof snap === 'object' ? snap : null;
    state.problem = '';
    state.stale = undefined;
    fullArrived = true;
  } else {
    if (failure.data && typeof failure.data === 'object') {
      // A snapshot built while the site failed: keep the last good lists on screen.
      const next = { ...failure.data };
      const hadGroups = Array.isArray(prev?.groups) && prev.groups.length > 0;
      const noGroups = !Array.isArray(next.groups) || next.groups.length === 0;
      if (hadGroups && noGroups && next.signed_in) {
        if (!(next.user && next.user.id)) next.user = prev.user;
        for (const k of KEEP_WHEN_STALE) next[k] = prev[k];
        state.stale = true;
      }
      state.snap = next;
      fullArrived = true;
    }
    if (failure.code === 'login_required') {
      state.snap = { ...(state.snap || {}), signed_in: false };
      state.problem = '';
    } else {
      state.problem = failure.message;
    }
  }

  try {
    const installs = await call('GET', '/local/install');
    if (installs && typeof installs === 'object') {
      state.installs = installs;
      if (Object.values(installs).some(installingNow)) for (const f of FEATURES) f.installing?.(installs);
    }
  } catch {
    /* install states are best effort */
  }

  if (!signedIn()) clearSignedOut();
  if (wasApp && !signedIn()) state.loginError = t('login.sessionExpired');
  state.phase = signedIn() ? 'app' : 'login';
  return !failure;
}

const INSTALLING = new Set(['checking', 'downloading', 'verifying', 'installing', 'restarting']);
function installingNow(p) {
  return !!p && INSTALLING.has(p.state);
}

// What belongs to a signed-in user goes when the session does.
function clearSignedOut() {
  state.results = { work: {}, image: {}, draw: {} };
  state.last = { work: {}, image: {}, draw: {} };
  state.busy = null;
  state.all = false;
  state.sketch = null;
  state.redemption = null;
  state.payment = null;
  state.wallet = null;
  state.walletError = '';
  for (const f of FEATURES) f.signedOut?.();
}

// The account part answers while a long operation holds the full snapshot back.
async function refreshQuick() {
  try {
    const snap = await call('GET', '/local/state?part=account');
    if (!fullArrived && snap && typeof snap === 'object') {
      state.snap = snap;
      state.problem = '';
      state.phase = snap.signed_in ? 'app' : 'login';
    }
    return true;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Render

function initial() {
  const u = state.snap?.user || {};
  const from = String(u.email || u.username || '').trim();
  const first = Array.from(from)[0];
  return first ? first.toUpperCase() : '·';
}

export function header() {
  if (state.phase === 'login') {
    return `<header class="bar bar-login"><div class="bar-end">${langButton()}</div></header>`;
  }
  const tabs = NAV.map((name) => {
    const current = name === state.screen;
    return (
      `<button type="button" class="tab${current ? ' is-current' : ''}" data-nav="${name}"` +
      `${current ? ' aria-current="page"' : ''}>${esc(t(PAGES[name].tab))}</button>`
    );
  }).join('');
  const b = balance();
  const pill =
    hasUser() && b !== null
      ? `<button type="button" class="pill balance-pill${b < 1 ? ' is-low' : ''}" data-nav="wallet" title="${esc(
          t('header.balanceTitle'),
        )}">${icon('wallet', 13)}<span>${esc(usd(b))}</span></button>`
      : '';
  const accountLabel = t('header.account');
  return (
    `<header class="bar">` +
    `<div class="brand">${mark(true)}<span class="brand-name">${esc(t('app.name'))}</span></div>` +
    `<nav class="tabs" aria-label="${esc(t('nav.pages'))}">${tabs}</nav>` +
    `<div class="bar-end">` +
    `<span class="update-slot">${UPDATES.button()}</span>` +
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

function currentPage() {
  return PAGES[state.screen] || PAGES.connect;
}

function sectionTitle() {
  if (state.phase === 'login') return t(login.authTitle());
  return t(currentPage().tab);
}

// Marks that keep playing across renders, by the slot they sit in.
const MARK_SLOTS = ['.bar [data-cat]', '.auth-card [data-cat]'];

export function render(focus = false) {
  if (state.phase === 'boot') return;
  const win = document.getElementById('window');
  if (!win) return;
  const kept = MARK_SLOTS.map((sel) => win.querySelector(sel));
  const login_ = state.phase === 'login';
  const view = login_ ? login.loginView() : currentPage().view();
  const banner = state.snap?.fixture
    ? `<div class="fixture-banner" role="note">${icon('info', 13)}<span>${esc(t('app.fixtureBanner'))}</span></div>`
    : '';
  win.innerHTML =
    header() +
    UPDATES.gate() +
    `<main id="main" class="main${login_ ? ' main-login' : ` main-${esc(state.screen)}`}" tabindex="-1">${view}</main>` +
    banner;
  win.classList.toggle('is-login', login_);
  MARK_SLOTS.forEach((sel, i) => {
    const fresh = win.querySelector(sel);
    if (fresh && kept[i] && kept[i].dataset.cat === fresh.dataset.cat) fresh.replaceWith(kept[i]);
  });
  if (!login_) currentPage().painted?.();
  document.title = t('app.titleWithSection', { section: sectionTitle() });
  if (focus) {
    const field = login_ ? win.querySelector('[data-autofocus]') : null;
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
// focused control (found again by its action, group and kind).
export function renderInPlace() {
  const main = document.getElementById('main');
  const top = main ? main.scrollTop : 0;
  const a = document.activeElement;
  const key =
    a && a !== document.body && a.closest('#window')
      ? { action: a.dataset?.action, nav: a.dataset?.nav, group: a.dataset?.group, kind: a.dataset?.kind, id: a.id }
      : null;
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
}

// ---------------------------------------------------------------------------
// Pages shown from the snapshot alone, until their own modules take over

function notice(tone, title, text, actions = '') {
  return (
    `<div class="notice notice-${tone}" role="${tone === 'err' ? 'alert' : 'status'}">` +
    `<span class="notice-icon">${icon('info', 15)}</span><div class="notice-body">` +
    `<p class="notice-title">${esc(title)}</p>${text ? `<p class="notice-text">${esc(text)}</p>` : ''}</div>` +
    `${actions ? `<div class="notice-actions">${actions}</div>` : ''}</div>`
  );
}

function problemNotice() {
  if (!state.problem) return '';
  const groups = state.snap?.groups || [];
  const title = !groups.length ? 'connect.problemUnlisted' : state.stale ? 'connect.problemStale' : 'connect.problemPartial';
  return notice(
    'err',
    t(title),
    state.problem,
    `<button type="button" class="btn btn-small" data-action="refresh">${icon('redo', 13)}${esc(t('common.retry'))}</button>`,
  );
}

function lowBalanceNotice() {
  const b = balance();
  if (!hasUser() || b === null || b >= 1) return '';
  return notice(
    'warn',
    t('connect.lowBalanceTitle', { balance: usd(b) }),
    t('connect.lowBalanceDesc'),
    `<button type="button" class="btn btn-small" data-nav="wallet">${esc(t('connect.topUpBtn'))}</button>`,
  );
}

const PLATFORM_LOGOS = { anthropic: 'anthropic', openai: 'openai', gemini: 'gemini', antigravity: 'gemini', grok: 'grok' };

function groupLine(g) {
  const rate = Number(g.rate_multiplier);
  const rateText = rate && rate !== 1 ? t('connect.rateMultiplier', { rate }) : '';
  const kind = PLATFORM_LOGOS[String(g.platform || '').toLowerCase()];
  const imageOnly = g.abilities && g.abilities.image && !g.abilities.chat;
  return (
    `<li class="row group-row"><span class="row-logo">${logo(kind || (imageOnly ? 'image' : 'layers'))}</span>` +
    `<span class="row-main"><span class="row-title">${esc(g.name)}</span>` +
    `${g.description ? `<span class="row-sub">${esc(g.description)}</span>` : ''}</span>` +
    `${rateText ? `<span class="row-end tag">${esc(rateText)}</span>` : ''}</li>`
  );
}

function connectOverview() {
  const groups = Array.isArray(state.snap?.groups) ? state.snap.groups : [];
  let body = problemNotice() + lowBalanceNotice();
  if (groups.length) {
    body +=
      `<section class="section" aria-labelledby="channels-title"><div class="section-head">` +
      `<h2 class="section-title" id="channels-title">${esc(t('connect.channelsTitle'))}</h2></div>` +
      `<ul class="card rows">${groups.map(groupLine).join('')}</ul></section>`;
  } else if (!state.problem) {
    body += `<div class="empty">${icon('layers', 18)}<p>${esc(t('connect.emptyNoGroup'))}</p></div>`;
  }
  return `<h1 class="visually-hidden">${esc(t('connect.title'))}</h1>${body}`;
}

function pageHead(titleKey) {
  return `<div class="page-head"><h1 class="page-title">${esc(t(titleKey))}</h1></div>`;
}

function balanceFigure(labelKey) {
  const b = balance();
  if (!hasUser() || b === null) return '';
  return (
    `<div class="card figure-card"><span class="figure-label">${esc(t(labelKey))}</span>` +
    `<span class="figure${b < 1 ? ' is-low' : ''}">${esc(usd(b))}</span></div>`
  );
}

function usageOverview() {
  return (
    pageHead('usage.title') +
    balanceFigure('usage.kpiBalance') +
    `<div class="page-actions"><button type="button" class="btn" data-action="usage-on-site">` +
    `${esc(t('usage.viewAllOnSite'))}${icon('external', 13)}</button></div>`
  );
}

function walletOverview() {
  return (
    pageHead('wallet.title') +
    balanceFigure('wallet.availableBalance') +
    `<div class="page-actions"><button type="button" class="btn" data-action="orders">` +
    `${icon('receipt', 13)}${esc(t('menu.ordersOnSite'))}${icon('external', 13)}</button></div>`
  );
}

// ---------------------------------------------------------------------------
// Dialog

let dialogReturn = null;

const dialogEl = () => document.getElementById('dialog');

export function showDialog(title, body, bar = '', extra = '') {
  const dlg = dialogEl();
  if (!dlg) return;
  if (!dlg.open) dialogReturn = document.activeElement;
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
  for (const f of FEATURES) f.dialogClosed?.();
  dlg.classList.remove('guide');
  const back = dialogReturn;
  dialogReturn = null;
  if (back && back.isConnected && back !== document.body) back.focus();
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

// The model menu is filled by the tools module: it gets (menu, button) and
// answers { headings, items } so the shell can place it.
export const MODEL_MENU = { fill: null };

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
    UPDATES.menuItem() +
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
  } else if (menu.id === 'lang-menu') {
    fillLangMenu();
    // Under the lock's own language button when the required-update notice shows.
    const gateButton = document.querySelector('.update-gate [popovertarget="lang-menu"]');
    placeUnder(menu, gateButton || button);
  } else if (menu.id === 'model-menu' && MODEL_MENU.fill) {
    const rows = MODEL_MENU.fill(menu, button) || { headings: 0, items: 0 };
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

function hideMenu(id) {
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
  if (!PAGES[screen] || state.phase !== 'app') return;
  hideMenu('account-menu');
  if (screen === state.screen) return;
  PAGES[state.screen]?.leave?.();
  state.screen = screen;
  render(true);
  PAGES[screen].enter?.();
}

async function onRefresh() {
  wag();
  await refresh(true);
  workDone();
  renderInPlace();
  // The usage page reads again when what it shows is at least a minute old.
  if (state.phase === 'app' && state.screen === 'usage' && !(state.usage && Date.now() - state.usage.at < 60000)) {
    PAGES.usage.reread?.();
  }
  say(detectedText());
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
  'set-locale': (el) => {
    hideMenu('lang-menu');
    if (setLocale(el.dataset.locale)) {
      // The button that opened the menu went with the old header: focus its successor.
      (document.querySelector('.update-gate .lang-btn') || document.querySelector('#window .lang-btn'))?.focus();
    }
  },
  refresh: () => onRefresh(),
  orders: () => {
    hideMenu('account-menu');
    open('orders');
  },
  logout: () => login.signOut(),
  'close-dialog': () => closeDialog(),
  'usage-on-site': () => open('site-usage'),
};

function actionTable() {
  const table = {};
  for (const f of FEATURES) Object.assign(table, f.actions || {});
  Object.assign(table, UPDATES.actions || {}, login.actions, SHELL_ACTIONS);
  return table;
}

function onClick(e) {
  const el = e.target.closest('[data-action], [data-nav]');
  if (!el || !el.closest('body')) return;
  if (el.disabled || el.getAttribute('aria-disabled') === 'true') return;
  const action = el.dataset.action || '';
  if (UPDATES.required() && !LOCKED_ALLOWED.has(action)) {
    e.preventDefault();
    return;
  }
  if (el.tagName === 'A') e.preventDefault();
  if (el.dataset.nav) {
    navigate(el.dataset.nav);
    return;
  }
  if (action.startsWith('auth-')) {
    login.authAction(action, el);
    return;
  }
  const run = actionTable()[action];
  if (run) run(el, e);
}

function onInput(e) {
  for (const f of FEATURES) if (f.input?.(e)) return;
  if (state.phase === 'login') login.onInput(e);
}

function onSubmit(e) {
  e.preventDefault();
  if (UPDATES.required()) return;
  const form = e.target;
  const id = form.id;
  if (id === 'login-form') {
    if (!state.signingIn) login.signIn(form);
    return;
  }
  if (login.AUTH_FORMS[id]) {
    if (!login.auth.busy) login.AUTH_FORMS[id](form);
    return;
  }
  for (const f of FEATURES) {
    if (f.forms?.[id]) {
      f.forms[id](form);
      return;
    }
  }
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

async function start() {
  startLocale();
  applyStatic();
  markDesktopShell();
  wire();

  const full = refresh();
  const [quickOk] = await Promise.all([refreshQuick(), UPDATES.load().catch(() => {})]);
  const early = quickOk && !fullArrived && signedIn();
  if (!early) await full;
  if (state.phase === 'boot') state.phase = signedIn() ? 'app' : 'login';
  render(true);
  UPDATES.start();
  if (early) {
    await full;
    renderInPlace();
  }
}

// Node's test runner imports the pure helpers of the page modules without a page.
if (typeof document !== 'undefined') start();
