// One-click installs of Magpie and Cherry Studio as the connect page shows them: the
// notices for a missing or too old app with their progress bars, starting and
// cancelling an install, and following it every 600 ms until nothing installs.
import { call, esc, icon } from './base.js';
import { t, getLocale } from './i18n.js';
import { state, refresh, renderInPlace, say, showToast } from './shell.js';
import { APPS, cs, hooks, engine, cherry, groupsOf, imageTool, partial, failText } from './connect-state.js';

export const POLL_MS = 600;
const RUNNING = new Set(['checking', 'downloading', 'verifying', 'installing', 'restarting']);
const CANCELLABLE = new Set(['checking', 'downloading']);

export const progressOf = (app) => cs.installs?.[app] || {};
export const installing = (app) => RUNNING.has(progressOf(app).state);

const MB = 1048576;
const mb = (bytes) => (Math.max(0, Number(bytes) || 0) / MB).toFixed(1);

// The words of an install's step.
export function installStep(p) {
  switch (p?.state) {
    case 'checking':
      return t('connect.install.checking');
    case 'downloading':
      return Number(p.total) > 0
        ? t('connect.install.downloadingProgress', { done: mb(p.done), total: mb(p.total) })
        : t('connect.install.downloading');
    case 'verifying':
      return t('connect.install.verifying');
    case 'installing':
      return t('connect.install.installing');
    case 'restarting':
      return t('connect.install.restarting');
    default:
      return '';
  }
}

// The page's words for the failures whose reason the program names; any other
// failure is shown as the program wrote it.
const FAIL_REASONS = {
  cancelled: 'connect.install.cancelled',
  stalled: 'connect.install.stalled',
  wrong_size: 'connect.install.wrongSize',
  wrong_sum: 'connect.install.wrongSum',
  no_checksum: 'connect.install.noChecksum',
  bad_status: 'connect.install.badStatus',
  not_writable: 'connect.install.notWritable',
  feed_unreadable: 'connect.install.feedUnreadable',
  no_asset: 'connect.install.noAsset',
  not_placed: 'connect.install.notPlaced',
  not_quit: 'connect.install.notQuit',
  not_started: 'connect.install.notStarted',
};

// Why an install of `app` failed, in the page's language when the program names the
// reason.
export function installError(p, app = 'magpie') {
  const key = Object.hasOwn(FAIL_REASONS, p?.reason || '') ? FAIL_REASONS[p.reason] : '';
  return key ? t(key, { app: APPS[app]?.name || '' }) : String(p?.error || '');
}

const ENGINE_PROBLEMS = {
  busy: 'connect.magpieProblem.busy',
  port_taken: 'connect.magpieProblem.portTaken',
  no_port: 'connect.magpieProblem.noPort',
  no_version: 'connect.magpieProblem.noVersion',
};

// Why Magpie cannot be used now (the snapshot's engine `error`), by the reason the
// program names; its own words, quoted outside Chinese, for a reason it does not name.
export function engineProblem(e) {
  const key = Object.hasOwn(ENGINE_PROBLEMS, e?.reason || '') ? ENGINE_PROBLEMS[e.reason] : '';
  if (key) return t(key);
  const said = String(e?.error || '');
  if (getLocale() === 'zh' && said) return said;
  return said ? t('err.notTranslated', { message: said }) : t('err.noReason');
}

// The bar's value in whole percent, or null while the size is unknown.
export function installPercent(p) {
  if (!p || !RUNNING.has(p.state)) return null;
  if (p.state === 'checking') return 0;
  if (p.state === 'downloading') {
    const total = Number(p.total);
    if (!(total > 0)) return null;
    return Math.max(0, Math.min(100, Math.floor(((Number(p.done) || 0) / total) * 100)));
  }
  return 100;
}

const appStatus = (app) => (app === 'magpie' ? engine() : cherry());
const installable = (app) => appStatus(app).installable === true;
const upgrading = (app) => app === 'magpie' && cs.upgrade;

function button(action, label, { primary = false, app = '', extra = '', iconName = '' } = {}) {
  return (
    `<button type="button" class="btn btn-small${primary ? ' btn-primary' : ''}" data-action="${action}"` +
    `${app ? ` data-app="${app}"` : ''}${extra}>${iconName ? icon(iconName, 13) : ''}${esc(label)}</button>`
  );
}

// The website button: a plain link with an outward arrow beside a one-click install,
// the main button when the program cannot install the app itself.
function websiteButton(app) {
  const a = APPS[app];
  if (installable(app)) {
    return `<button type="button" class="btn btn-small btn-quiet" data-action="${a.download}">${esc(
      t('connect.install.officialDownload'),
    )}${icon('external', 12)}</button>`;
  }
  return button(a.download, t('connect.install.downloadApp', { app: a.name }), { primary: true, iconName: 'download' });
}

export function progressBar(app) {
  const p = progressOf(app);
  const v = installPercent(p);
  const label = t(upgrading(app) ? 'connect.install.upgradeProgress' : 'connect.install.installProgress', { app: APPS[app].name });
  return `<progress class="install-bar" max="100"${v === null ? '' : ` value="${v}"`} aria-label="${esc(label)}"></progress>`;
}

export function cancelButton(app) {
  if (!CANCELLABLE.has(progressOf(app).state)) return '';
  return button('install-cancel', t('common.cancel'), { app });
}

function wrap(id, tone, title, body, actions, { live = false } = {}) {
  return (
    `<div class="notice notice-${tone} app-notice" id="${id}" role="${tone === 'err' ? 'alert' : 'group'}"` +
    ` aria-labelledby="${id}-title"${live ? ' aria-live="polite"' : ''}>` +
    `<span class="notice-icon">${icon(tone === 'err' ? 'info' : 'download', 15)}</span><div class="notice-body">` +
    `<p class="notice-title" id="${id}-title">${esc(title)}</p>${body}</div>` +
    `${actions ? `<div class="notice-actions">${actions}</div>` : ''}</div>`
  );
}

const para = (text) => (text ? `<p class="notice-text">${esc(text)}</p>` : '');

// The notice of an app that a way needs: installing, failed, upgrade wanted, or not
// installed. `outdated` ({have, need}) asks for the upgrade form.
export function installNotice(app, id, { outdated = null } = {}) {
  const a = APPS[app];
  const p = progressOf(app);
  const up = upgrading(app) || !!outdated;
  if (installing(app)) {
    const version = p.version ? ` ${p.version}` : '';
    const title = t(up ? 'connect.install.upgradingTitle' : 'connect.install.installingTitle', { app: a.name, version });
    return wrap(
      id,
      'warn',
      title,
      `<p class="notice-text install-step">${esc(installStep(p))}</p>${progressBar(app)}`,
      cancelButton(app),
      { live: true },
    );
  }
  if (p.state === 'failed') {
    const title = t(up ? 'connect.install.failedUpgrade' : 'connect.install.failedInstall', { app: a.name });
    const again = installable(app) ? button('install', t('common.tryAgain'), { primary: true, app, iconName: 'redo' }) : '';
    return wrap(id, 'err', title, para(installError(p, app)), again + websiteButton(app));
  }
  if (outdated) {
    const have = outdated.have || t('connect.install.unknownVersion');
    let body = para(t('connect.install.upgradeWhy', { have, need: outdated.need || '' }));
    if (!installable(app)) body += para(t('connect.install.manualUpgradeHint'));
    const one = installable(app) ? button('upgrade-magpie', t('connect.install.oneClickUpgrade'), { primary: true }) : '';
    return wrap(id, 'warn', t('connect.install.upgradeTitle'), body, one + websiteButton(app) + rescanButton());
  }
  const lead = app === 'magpie' ? 'connect.apps.magpieLead' : 'connect.apps.cherryLead';
  const why =
    app === 'magpie' ? 'connect.apps.magpieWhy' : groupsOf('draw').length ? 'connect.apps.cherryWhyAlt' : 'connect.apps.cherryWhy';
  const body = para(t(why)) + para(t(installable(app) ? 'connect.install.oneClickHint' : 'connect.install.manualHint'));
  const one = installable(app) ? button('install', t('connect.install.oneClick'), { primary: true, app, iconName: 'download' }) : '';
  const notNow = app === 'cherry' ? button('cherry-cancel', t('common.notNow')) : '';
  return wrap(id, 'warn', t(lead), body, one + websiteButton(app) + rescanButton() + notNow);
}

const rescanButton = () => button('refresh', t('common.rescan'), { iconName: 'redo' });

// Above the rows: Magpie is missing or broken.
export function magpieNotice() {
  if (partial()) return '';
  const e = engine();
  // An upgrade of an installed Magpie is shown by the draw notice.
  if (!e.installed) return installNotice('magpie', 'engine-notice');
  if (e.error) return wrap('engine-notice', 'err', t('connect.magpieUnavailable'), para(engineProblem(e)), rescanButton());
  return '';
}

// Under the row of the group waiting for Cherry Studio.
export function cherryNotice() {
  const c = cherry();
  if (c.installed && !installing('cherry')) {
    if (!c.error) return '';
    return wrap(
      'cherry-notice',
      'err',
      t('connect.cherryUnavailable'),
      para(c.error),
      rescanButton() + button('cherry-cancel', t('common.notNow')),
    );
  }
  return installNotice('cherry', 'cherry-notice');
}

// Magpie Image needs a newer Magpie, or that upgrade is running or failed.
export function drawNotice() {
  if (!groupsOf('draw').length) return '';
  const outdated = imageTool().outdated || null;
  const p = progressOf('magpie');
  const upgradeRuns = engine().installed && cs.upgrade && (installing('magpie') || p.state === 'failed');
  if (!outdated && !upgradeRuns) return '';
  return installNotice('magpie', 'draw-notice', { outdated: outdated || { have: engine().version || '', need: '' } });
}

// Redraws the notices in their slots.
export function patchNotices() {
  const slots = { 'engine-slot': magpieNotice, 'draw-slot': drawNotice };
  for (const [id, make] of Object.entries(slots)) {
    const el = document.getElementById(id);
    if (el) el.innerHTML = make();
  }
  const cherrySlot = document.querySelector('[data-cherry-slot]');
  if (cherrySlot) cherrySlot.innerHTML = cherryNotice();
  hooks.patchTools?.();
}

// ---------------------------------------------------------------------------
// Starting, cancelling and following

const starting = new Set(); // apps whose start request is on its way

export async function startInstall(app) {
  if (!APPS[app] || installing(app) || starting.has(app)) return false;
  starting.add(app);
  try {
    await call('POST', '/local/install', { app });
  } catch (e) {
    showToast(failText(e));
    return false;
  } finally {
    starting.delete(app);
  }
  cs.installs = { ...cs.installs, [app]: { state: 'checking' } };
  patchNotices();
  say(t(upgrading(app) ? 'connect.install.sayUpgrading' : 'connect.install.sayInstalling', { app: APPS[app].name }));
  followInstalls();
  return true;
}

export async function cancelInstall(app) {
  try {
    await call('POST', '/local/install', { app, action: 'cancel' });
  } catch (e) {
    showToast(failText(e));
  }
}

let poller = 0;

// Starts following the installs (at most one poller); `installs` is a reading that
// is already at hand.
export function followInstalls(installs) {
  if (installs && typeof installs === 'object') cs.installs = { ...installs };
  if (poller) return;
  poller = setTimeout(poll, POLL_MS);
}

export function stopFollowing() {
  clearTimeout(poller);
  poller = 0;
}

async function poll() {
  let next = null;
  try {
    next = await call('GET', '/local/install');
  } catch {
    next = null; // tried again next round
  }
  poller = 0;
  if (next && typeof next === 'object') await take(next);
  if (Object.keys(APPS).some(installing)) poller = setTimeout(poll, POLL_MS);
}

// One reading: announce what finished, redraw what changed, and once nothing
// installs any more read the snapshot again and carry on with what waited.
export async function take(next) {
  const prev = cs.installs || {};
  cs.installs = { ...next };
  let finished = false;
  for (const app of Object.keys(APPS)) {
    const was = prev[app]?.state;
    const now = next[app]?.state;
    if (was === now && !RUNNING.has(now)) continue;
    if (now === 'done' && was !== 'done') {
      finished = true;
      say(t(upgrading(app) ? 'connect.install.sayUpgraded' : 'connect.install.sayInstalled', { app: APPS[app].name }));
    } else if (now === 'failed' && was !== 'failed') {
      finished = true;
      const error = installError(next[app], app);
      say(t(upgrading(app) ? 'connect.install.sayFailedUpgrade' : 'connect.install.sayFailedInstall', { app: APPS[app].name, error }));
      if (app === 'magpie' && cs.upgrade) cs.afterUpgrade = 0;
    }
  }
  patchNotices();
  if (Object.keys(APPS).some(installing) || !finished) return;
  await refresh();
  const magpieDone = cs.installs.magpie?.state === 'done' && prev.magpie?.state !== 'done';
  if (state.phase === 'app') renderInPlace();
  const c = cherry();
  if (cs.cherryFor && c.installed && !c.error) {
    const g = cs.cherryFor;
    cs.cherryFor = 0;
    await hooks.connect(g, 'image', '', true, {});
  }
  if (magpieDone) {
    const g = cs.afterUpgrade;
    cs.upgrade = false;
    cs.afterUpgrade = 0;
    if (g && !imageTool().outdated) await hooks.connect(g, 'draw', '', false, {});
  }
}
