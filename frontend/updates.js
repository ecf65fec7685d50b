// The program's own updates in the window: the "Update" pill in the header and the
// dialog that says what is new, the account menu's entry to check for updates, the
// toasts that end a check the user asked for, and the full-window notice that holds
// the window while the running version is no longer supported.
//
// Everything comes from GET /local/update, read every 1, 5 or 60 seconds.
import { call, esc, icon, langButton } from './base.js';
import { t, getLocale } from './i18n.js';
import { showDialog, closeDialog, showToast, say, hideMenu, renderInPlace, signedIn, workRunning } from './shell.js';

const LOOKING = new Set(['checking', 'downloading']);
const FOUND = new Set(['ready', 'manual']);
const FAILURES = {
  unreachable: 'update.failUnreachable',
  rejected: 'update.failRejected',
  download: 'update.failDownload',
  mismatch: 'update.failMismatch',
  install: 'update.failInstall',
};

// The module's slice: the last view, the check the user asked for (the `checked_at`
// noted before the ask; undefined when none runs), the version offered in this
// window's life, and what the page drew last.
export const us = {
  update: null,
  asked: undefined,
  offered: '',
  openedAt: 0,
  timer: 0,
  installing: false,
  dialog: false, // the update dialog is the one open
  lockFocused: false,
};

export const newerKnown = (u) => !!u && !!u.version && FOUND.has(u.state);
export const looking = (u) => !!u && LOOKING.has(u.state);
export const isRequiredUpdate = (u) => !!u && u.required === true && !!u.version;
const view = () => us.update || {};

// Why a check or an install failed, by the reason the program names (in Chinese too:
// its own words carry addresses and HTTP statuses); its words only for a reason the
// page does not know.
export function failText(u) {
  const key = Object.hasOwn(FAILURES, u?.reason || '') ? FAILURES[u.reason] : '';
  const said = String(u?.error || '');
  if (key) return t(key);
  if (getLocale() === 'zh' && said) return said;
  return said ? t('err.notTranslated', { message: said }) : t('err.noReason');
}

// ---------------------------------------------------------------------------
// Reading and polling

export async function loadUpdate() {
  try {
    const u = await call('GET', '/local/update');
    if (u && typeof u === 'object') us.update = u;
  } catch {
    /* a failed read keeps the last state */
  }
}

// The pause before the next read: quick while something moves or the window is new.
export function pollDelay(u, asked, sinceOpen) {
  const waitingRequired = isRequiredUpdate(u) && !FOUND.has(u.state);
  if (asked !== undefined || looking(u) || waitingRequired || sinceOpen < 30000) return 1000;
  if (sinceOpen < 180000) return 5000;
  return 60000;
}

export function followUpdate() {
  clearTimeout(us.timer);
  const delay = pollDelay(us.update, us.asked, Date.now() - us.openedAt);
  us.timer = setTimeout(async () => {
    const prev = us.update;
    await loadUpdate();
    updated(prev);
    followUpdate();
  }, delay);
}

export function stopUpdates() {
  clearTimeout(us.timer);
  us.timer = 0;
}

const where = (u) => t(isRequiredUpdate(u) ? 'update.whereRequired' : 'update.wherePill');

// After a read: ends a check the user asked for, tells screen readers of a new
// version, redraws and considers an offer.
export function updated(prev) {
  const u = view();
  if (us.asked !== undefined) {
    if (u.state === 'downloading' && prev?.state !== 'downloading') {
      showToast(t('update.foundDownloading', { version: u.version }));
    }
    if (!looking(u) && (u.checked_at || '') !== us.asked) {
      us.asked = undefined;
      if (u.state === 'latest') showToast(t('update.alreadyLatest', { version: u.current }));
      else if (u.state === 'failed') showToast(failText(u));
      else if (u.state === 'manual') showToast(t('update.toastManual', { version: u.version, where: where(u) }));
      else showToast(t('update.toastReady', { version: u.version, where: where(u) }));
    }
  } else if (u.state !== prev?.state && newerKnown(u)) {
    say(t('update.sayNewVersion', { version: u.version }));
  }
  patchUpdate();
  offerUpdate();
}

// ---------------------------------------------------------------------------
// The offer, the pill and the dialog

function dialogOpen() {
  return !!document.getElementById('dialog')?.open;
}

export function offerUpdate() {
  const u = view();
  if (isRequiredUpdate(u) || !newerKnown(u)) return;
  if (u.version === u.later || u.version === us.offered) return;
  if (!signedIn() || workRunning() || dialogOpen()) return;
  us.offered = u.version;
  showUpdate();
}

export function updateButton() {
  const u = view();
  if (!newerKnown(u) || isRequiredUpdate(u)) return '';
  return (
    `<button type="button" class="pill update-pill" data-action="update-show" title="${esc(
      t('update.pillTitle', { version: u.version }),
    )}">${icon('download', 13)}<span>${esc(t('update.pillLabel'))}</span></button>`
  );
}

// How the new version gets installed, said before the user clicks.
function how(u) {
  if (u.state !== 'manual') return t('update.howAuto');
  return t(u.how === 'package' ? 'update.howPackage' : 'update.howManual');
}

// The install button of the dialog and the lock.
function installButton(u, { block = false } = {}) {
  const busy = workRunning();
  const label = us.installing && u.state !== 'manual' ? t('update.restartingBtn') : t(u.state === 'manual' ? 'update.downloadNew' : 'update.restartToUpdate');
  const off = busy || us.installing;
  return (
    `<button type="button" class="btn btn-primary${block ? ' btn-block' : ''}" data-action="update-install"` +
    `${off ? ' disabled' : ''}${busy ? ` title="${esc(t('update.busyBlockTitle'))}"` : ''}${us.installing ? ' aria-busy="true"' : ''}>` +
    `${us.installing ? icon('spinner', 13) : icon(u.state === 'manual' ? 'external' : 'download', 13)}${esc(label)}</button>`
  );
}

const notes = (u) => (u.notes ? `<div class="update-notes" tabindex="0">${esc(u.notes)}</div>` : '');

function dialogParts(u) {
  const summary = t(u.state === 'manual' ? 'update.dialogSummaryManual' : 'update.dialogSummaryReady', {
    version: u.version,
    current: u.current,
  });
  const body =
    `<p>${esc(summary)}</p>${notes(u)}<p class="update-how">${esc(how(u))}</p>` +
    (workRunning() ? `<p class="update-wait" role="status">${esc(t('update.dialogBusyWait'))}</p>` : '');
  const bar =
    `<button type="button" class="btn" data-action="update-later">${esc(t('update.laterBtn'))}</button>` + installButton(u);
  return { body, bar };
}

export function showUpdate() {
  const u = view();
  if (!newerKnown(u)) return;
  const { body, bar } = dialogParts(u);
  showDialog(t('update.pillTitle', { version: u.version }), body, bar);
  us.dialog = true;
}

async function putOff() {
  const u = view();
  closeDialog();
  if (!u.version) return;
  try {
    us.update = await call('POST', '/local/update', { action: 'later', version: u.version });
  } catch (e) {
    showToast(e.message);
  }
  patchUpdate();
}

export async function installUpdate() {
  const manual = view().state === 'manual';
  us.installing = true;
  patchUpdate();
  try {
    us.update = await call('POST', '/local/update', { action: 'install' });
  } catch (e) {
    us.installing = false;
    showToast(e.message);
    await loadUpdate();
    patchUpdate();
    return;
  }
  if (manual) {
    us.installing = false;
    closeDialog();
    showToast(t('update.openedDownload'));
    patchUpdate();
    return;
  }
  // The program quits itself moments later and comes back as the new version.
  patchUpdate();
  say(t('update.sayRestarting'));
}

// ---------------------------------------------------------------------------
// Checking on request and the account menu

export async function checkUpdate() {
  hideMenu('account-menu');
  const noted = view().checked_at || '';
  try {
    us.update = (await call('POST', '/local/update', { action: 'check' })) || us.update;
  } catch (e) {
    showToast(e.message);
    return;
  }
  us.asked = noted;
  showToast(t('update.checkingToast'));
  patchUpdate();
  followUpdate();
}

export function updateItem() {
  const u = view();
  if (!u.current) return '';
  if (!u.enabled) return `<p class="menu-line update-version">${esc(t('update.menuVersion', { version: u.current }))}</p>`;
  const checking = us.asked !== undefined || looking(u);
  return (
    `<button type="button" class="menu-item" data-action="update-check"${checking ? ' disabled' : ''}>` +
    `${icon(checking ? 'spinner' : 'redo')}<span>${esc(
      checking ? t('update.menuChecking') : t('update.menuCheck', { version: u.current }),
    )}</span></button>`
  );
}

// ---------------------------------------------------------------------------
// The required-update lock

export function downloadPercent(u) {
  if (u?.state !== 'downloading' || !(Number(u.total) > 0)) return null;
  return Math.max(0, Math.min(100, Math.floor(((Number(u.done) || 0) / Number(u.total)) * 100)));
}

function reason(u) {
  if (u.state === 'failed') return t('update.requiredFailed', { error: failText(u) });
  if (u.state === 'manual') return t('update.requiredManual');
  if (u.state === 'ready') return t('update.requiredReady');
  return t('update.requiredDownloading');
}

export function requiredNotice() {
  const u = view();
  if (!isRequiredUpdate(u)) return '';
  let progress = '';
  if (looking(u)) {
    const pct = downloadPercent(u);
    const label = pct === null ? t('update.downloading') : t('update.downloadingPct', { pct });
    progress =
      `<div class="update-progress"><progress max="100"${pct === null ? '' : ` value="${pct}"`} aria-label="${esc(label)}"></progress>` +
      `<span class="update-progress-label">${esc(label)}</span></div>`;
  }
  let action;
  if (newerKnown(u)) {
    action = installButton(u, { block: true });
  } else if (looking(u)) {
    action =
      `<button type="button" class="btn btn-primary btn-block" disabled aria-busy="true">` +
      `${icon('spinner', 13)}${esc(t('update.downloading'))}</button>`;
  } else {
    action =
      `<button type="button" class="btn btn-primary btn-block" data-action="update-check">` +
      `${icon('redo', 13)}${esc(t('update.retryBtn'))}</button>`;
  }
  return (
    `<div class="update-gate" role="alertdialog" aria-modal="true" aria-labelledby="update-gate-title" aria-describedby="update-gate-body">` +
    `<section class="card update-gate-card">` +
    `<div class="update-gate-top"><span class="tag update-badge">${esc(t('update.requiredBadge'))}</span>${langButton()}</div>` +
    `<h1 class="update-gate-title" id="update-gate-title" tabindex="-1">${esc(t('update.requiredTitle', { version: u.version }))}</h1>` +
    `<p class="update-gate-body" id="update-gate-body">${esc(t('update.requiredBody', { current: u.current, reason: reason(u) }))}</p>` +
    notes(u) +
    progress +
    (newerKnown(u) ? `<p class="update-how">${esc(how(u))}</p>` : '') +
    (workRunning() ? `<p class="update-wait" role="status">${esc(t('update.dialogBusyWait'))}</p>` : '') +
    `<div class="update-gate-actions">${action}</div>` +
    `</section></div>`
  );
}

// Holds the window while required: the menus and any dialog close, everything but the
// lock is inert, and focus goes to the lock's action the first time it shows.
export function syncUpdateLock() {
  const win = document.getElementById('window');
  if (!win) return;
  const locked = isRequiredUpdate(view()) && !!win.querySelector('.update-gate');
  win.classList.toggle('is-locked', locked);
  for (const child of win.children) {
    if (child.classList.contains('update-gate')) continue;
    if (locked) child.setAttribute('inert', '');
    else child.removeAttribute('inert');
  }
  if (!locked) {
    us.lockFocused = false;
    return;
  }
  hideMenu('account-menu');
  hideMenu('model-menu');
  closeDialog();
  if (!us.lockFocused) {
    us.lockFocused = true;
    const gate = win.querySelector('.update-gate');
    (gate.querySelector('.update-gate-actions .btn:not([disabled])') || gate.querySelector('.update-gate-title'))?.focus();
  }
}

// Brings the pill, the lock and an open update dialog up to date, redrawing only what
// changed so that focus and typing stay where they are.
export function patchUpdate() {
  const win = document.getElementById('window');
  if (!win) return;
  const slot = win.querySelector('.update-slot');
  const pill = updateButton();
  if (slot && slot.innerHTML !== pill) {
    const hadFocus = slot.contains(document.activeElement);
    slot.innerHTML = pill;
    if (hadFocus) slot.querySelector('button')?.focus();
  }
  const gate = win.querySelector('.update-gate');
  const lock = requiredNotice();
  if (!!gate !== !!lock) {
    renderInPlace();
  } else if (gate && gate.outerHTML !== lock) {
    const focused = document.activeElement;
    const key = gate.contains(focused) ? focused.dataset?.action || (focused.classList?.contains('lang-btn') ? 'lang' : '') : null;
    gate.outerHTML = lock;
    const fresh = win.querySelector('.update-gate');
    if (key !== null && fresh) {
      const back =
        (key === 'lang' && fresh.querySelector('.lang-btn')) ||
        (key && fresh.querySelector(`[data-action="${key}"]:not([disabled])`)) ||
        fresh.querySelector('.update-gate-actions .btn:not([disabled])') ||
        fresh.querySelector('.update-gate-title');
      back?.focus();
    }
    syncUpdateLock();
  }
  refreshDialog();
}

// An open update dialog follows the state and the language.
function refreshDialog() {
  if (!us.dialog || !dialogOpen()) return;
  const u = view();
  if (!newerKnown(u)) {
    closeDialog();
    return;
  }
  const { body, bar } = dialogParts(u);
  const dlg = document.getElementById('dialog');
  const title = t('update.pillTitle', { version: u.version });
  const titleEl = dlg.querySelector('#dialog-title');
  if (titleEl.textContent !== title) titleEl.textContent = title;
  const bodyEl = dlg.querySelector('.dialog-body');
  const barEl = dlg.querySelector('.dialog-bar');
  if (bodyEl.innerHTML !== body) bodyEl.innerHTML = body;
  if (barEl.innerHTML !== bar) {
    const key = barEl.contains(document.activeElement) ? document.activeElement.dataset.action : '';
    barEl.innerHTML = bar;
    if (key) (barEl.querySelector(`[data-action="${key}"]:not([disabled])`) || titleEl)?.focus();
  }
}

// ---------------------------------------------------------------------------
// The feature the shell takes in

export const updateActions = {
  'update-show': () => showUpdate(),
  'update-later': () => putOff(),
  'update-install': () => installUpdate(),
  'update-check': () => checkUpdate(),
};

export const feature = {
  actions: updateActions,
  header: updateButton,
  gate: requiredNotice,
  accountMenu: updateItem,
  lock: () => (isRequiredUpdate(view()) ? ['update-install', 'update-check'] : null),
  load: () => loadUpdate(),
  started() {
    us.openedAt = Date.now();
    followUpdate();
    syncUpdateLock();
    offerUpdate();
  },
  rendered() {
    syncUpdateLock();
    refreshDialog();
  },
  dialogClosed() {
    us.dialog = false;
  },
};
