// The update notices without a page: the polling pace, how a check the user asked for
// ends, when the dialog is offered, the pill, the menu entry and the lock's markup, and
// the install and check actions against a scripted bridge.
import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';

import {
  us,
  pollDelay,
  updated,
  offerUpdate,
  updateButton,
  updateItem,
  requiredNotice,
  installUpdate,
  checkUpdate,
  failText,
  downloadPercent,
  feature,
  stopUpdates,
  followUpdate,
} from '../../frontend/updates.js';
import { state, registerFeature } from '../../frontend/shell.js';
import { setLocale, t } from '../../frontend/i18n.js';
import { pageEnv, settle } from './page-env.mjs';

const MIN = 60000;
const base = { current: '0.1.9', enabled: true };
const ready = (extra = {}) => ({ ...base, state: 'ready', version: '0.2.0', notes: 'fixes', checked_at: '2026-11-20T08:00:00Z', ...extra });

let env;
let forget = [];

beforeEach(() => {
  // The toast's and the poll's timers never outlive a test.
  mock.timers.enable({ apis: ['setTimeout'] });
  env = pageEnv();
  setLocale('en');
  Object.assign(us, { update: null, asked: undefined, offered: '', openedAt: Date.now(), installing: false, dialog: false, lockFocused: false });
  state.snap = { signed_in: true };
});

afterEach(() => {
  stopUpdates();
  mock.timers.reset();
  for (const f of forget) f();
  forget = [];
  env.restore();
});

const busyWork = () => forget.push(registerFeature({ busy: () => true }));

test('the pace: every second while something moves or the window is new, then 5 s, then a minute', () => {
  const cases = [
    { name: 'new window', u: { ...base, state: 'latest' }, since: 10000, want: 1000 },
    { name: 'asked check', u: { ...base, state: 'latest' }, asked: '', since: 10 * MIN, want: 1000 },
    { name: 'checking', u: { ...base, state: 'checking' }, since: 10 * MIN, want: 1000 },
    { name: 'downloading', u: { ...base, state: 'downloading', version: '0.2.0' }, since: 10 * MIN, want: 1000 },
    { name: 'required and failed', u: { ...base, state: 'failed', version: '0.2.0', required: true }, since: 10 * MIN, want: 1000 },
    { name: 'required and ready', u: ready({ required: true }), since: 10 * MIN, want: 60000 },
    { name: 'after 30 s', u: ready(), since: 31000, want: 5000 },
    { name: 'after 3 minutes', u: ready(), since: 3 * MIN + 1, want: 60000 },
    { name: 'nothing read yet', u: null, since: 10 * MIN, want: 60000 },
  ];
  for (const c of cases) assert.equal(pollDelay(c.u, c.asked, c.since), c.want, c.name);
});

test('polling reads at that pace and starts over at once when a check is asked', async () => {
  us.openedAt = Date.now() - 4 * MIN;
  us.update = ready();
  us.offered = '0.2.0';
  env.answer('/local/update', { body: { data: ready() } });
  followUpdate();
  mock.timers.tick(59999);
  await settle();
  assert.equal(env.calls.length, 0);
  mock.timers.tick(1);
  await settle();
  assert.equal(env.calls.length, 1);
  us.asked = '';
  followUpdate();
  mock.timers.tick(1000);
  await settle();
  assert.equal(env.calls.length, 2);
});

describe('a check the user asked for', () => {
  test('ends when the state settles with a new checked_at, with a toast by state', () => {
    const cases = [
      { u: { ...base, state: 'latest', checked_at: 'b' }, toast: t('update.alreadyLatest', { version: '0.1.9' }) },
      { u: ready({ checked_at: 'b' }), toast: t('update.toastReady', { version: '0.2.0', where: t('update.wherePill') }) },
      {
        u: ready({ checked_at: 'b', required: true }),
        toast: t('update.toastReady', { version: '0.2.0', where: t('update.whereRequired') }),
      },
      { u: ready({ state: 'manual', checked_at: 'b' }), toast: t('update.toastManual', { version: '0.2.0', where: t('update.wherePill') }) },
      {
        u: { ...base, state: 'failed', checked_at: 'b', error: '没能检查更新：连不上发布地址', reason: 'unreachable' },
        toast: t('update.failUnreachable'),
      },
    ];
    for (const c of cases) {
      us.offered = c.u.version || '';
      us.asked = 'a';
      us.update = c.u;
      updated({ ...base, state: 'checking', checked_at: 'a' });
      assert.equal(us.asked, undefined, c.u.state);
      assert.equal(env.toasts.at(-1), c.toast);
    }
  });

  test('is not over while looking, nor before checked_at moves; a download under way is told once', () => {
    us.asked = 'a';
    us.update = { ...base, state: 'checking', checked_at: 'a' };
    updated({ ...base, state: 'latest', checked_at: 'a' });
    us.update = { ...base, state: 'latest', checked_at: 'a' };
    updated(us.update);
    assert.equal(us.asked, 'a');
    assert.deepEqual(env.toasts, []);
    const downloading = { ...base, state: 'downloading', version: '0.2.0', done: 5, total: 10, checked_at: 'a' };
    us.update = downloading;
    updated({ ...base, state: 'checking' });
    updated(downloading);
    assert.deepEqual(env.toasts, [t('update.foundDownloading', { version: '0.2.0' })]);
    assert.equal(us.asked, 'a');
  });
});

describe('the offer', () => {
  test('is made once per version, never for the put-off one, and not while work runs', () => {
    us.update = ready({ later: '0.2.0' });
    offerUpdate();
    assert.equal(us.offered, '', 'put off');
    assert.match(updateButton(), /data-action="update-show"/, 'the pill still shows');

    us.update = ready();
    state.snap = { signed_in: false };
    offerUpdate();
    assert.equal(us.offered, '', 'signed out');

    state.snap = { signed_in: true };
    busyWork();
    offerUpdate();
    assert.equal(us.offered, '', 'a connect is running');
    for (const f of forget) f();
    forget = [];

    offerUpdate();
    assert.equal(us.offered, '0.2.0');
    us.update = ready({ required: true, version: '0.3.0' });
    offerUpdate();
    assert.equal(us.offered, '0.2.0', 'a required update is the lock, not a dialog');
    assert.equal(updateButton(), '', 'nor a pill');
  });
});

test('the menu entry: a line without updates, a button otherwise, busy while checking', () => {
  us.update = null;
  assert.equal(updateItem(), '');
  us.update = { current: '0.1.9', enabled: false, state: '' };
  assert.match(updateItem(), /menu-line[^]*Velloran 0\.1\.9/);
  us.update = { ...base, state: 'latest' };
  assert.match(updateItem(), /data-action="update-check">/);
  assert.ok(updateItem().includes(t('update.menuCheck', { version: '0.1.9' })));
  us.asked = '';
  assert.match(updateItem(), /data-action="update-check" disabled/);
  assert.ok(updateItem().includes(t('update.menuChecking')));
});

describe('the lock', () => {
  test('downloading: a bar by percentage, or an indeterminate one, and no install button', () => {
    us.update = { ...base, state: 'downloading', version: '0.2.0', required: true, done: 2999, total: 10000 };
    let html = requiredNotice();
    assert.match(html, /role="alertdialog"/);
    assert.match(html, /<progress max="100" value="29"/);
    assert.ok(html.includes(t('update.downloadingPct', { pct: 29 })));
    assert.ok(!html.includes('data-action="update-install"'));
    assert.match(html, /disabled aria-busy="true"/);
    us.update = { ...us.update, total: 0 };
    html = requiredNotice();
    assert.match(html, /<progress max="100" aria-label/);
    assert.equal(downloadPercent({ state: 'downloading', done: 20, total: 10 }), 100);
    assert.equal(downloadPercent({ state: 'downloading', done: -5, total: 10 }), 0);
  });

  test('ready, manual and failed each say why and offer their one action', () => {
    us.update = ready({ required: true });
    let html = requiredNotice();
    assert.ok(html.includes('data-action="update-install"'));
    assert.ok(html.includes(t('update.restartToUpdate')));
    assert.ok(html.includes(t('update.requiredBody', { current: '0.1.9', reason: t('update.requiredReady') })));

    us.update = ready({ required: true, state: 'manual', how: 'package' });
    html = requiredNotice();
    assert.ok(html.includes(t('update.downloadNew')));
    assert.ok(html.includes(t('update.howPackage')));

    us.update = { ...base, state: 'failed', version: '0.2.0', required: true, error: 'x', reason: 'download' };
    html = requiredNotice();
    assert.ok(html.includes('data-action="update-check"'));
    assert.ok(html.includes(t('update.retryBtn')));
    assert.ok(html.includes(t('update.requiredFailed', { error: t('update.failDownload') })));
    assert.deepEqual(feature.lock(), ['update-install', 'update-check']);

    us.update = ready();
    assert.equal(requiredNotice(), '');
    assert.equal(feature.lock(), null);
  });

  test('while a connect runs the install button waits, with the reason as its title', () => {
    busyWork();
    us.update = ready({ required: true });
    const html = requiredNotice();
    assert.match(html, /data-action="update-install" disabled title="[^"]+"/);
    assert.ok(html.includes(t('update.dialogBusyWait')));
  });
});

test('failures read in the page\'s language by their reason; Chinese shows the program\'s words', () => {
  const u = { state: 'failed', error: '新版本 0.2.0 没有下载下来：下载失败：HTTP 404', reason: 'download' };
  assert.equal(failText(u), t('update.failDownload'));
  assert.equal(failText({ ...u, reason: 'odd' }), t('err.notTranslated', { message: u.error }));
  setLocale('zh');
  assert.equal(failText(u), t('update.failDownload'), 'no bare HTTP status, in Chinese either');
  assert.equal(failText({ ...u, reason: 'odd' }), u.error);
});

describe('actions', () => {
  test('install: a refusal is told in the page\'s words and the state read again', async () => {
    us.update = ready();
    env.answer('/local/update', { status: 400, body: { error: { code: 'update_failed', message: '没能换上新版本' }, data: ready({ state: 'failed' }) } });
    await installUpdate();
    await settle();
    assert.equal(env.toasts.at(-1), t('err.update_failed'));
    assert.equal(us.installing, false);
    assert.deepEqual(env.sent('/local/update')[0], { action: 'install' });
    assert.equal(env.calls.at(-1).path, '/local/update', 'read again');
  });

  test('install: the download page for a manual update, a restart otherwise', async () => {
    us.update = ready({ state: 'manual' });
    env.answer('/local/update', { body: { data: ready({ state: 'manual' }) } });
    await installUpdate();
    assert.equal(env.toasts.at(-1), t('update.openedDownload'));
    assert.equal(us.installing, false);

    us.update = ready();
    env.answer('/local/update', { body: { data: ready() } });
    await installUpdate();
    assert.equal(us.installing, true);
    us.update = ready({ required: true });
    assert.ok(requiredNotice().includes(t('update.restartingBtn')));
  });

  test('check: notes checked_at, says it is checking, or tells why it could not', async () => {
    us.update = ready();
    env.answer('/local/update', { body: { data: { ...ready(), state: 'checking' } } });
    await checkUpdate();
    assert.equal(us.asked, '2026-11-20T08:00:00Z');
    assert.equal(env.toasts.at(-1), t('update.checkingToast'));
    assert.deepEqual(env.sent('/local/update')[0], { action: 'check' });

    us.asked = undefined;
    env.answer('/local/update', { status: 400, body: { error: { code: 'update_unsupported', message: '这个版本不能自动更新' } } });
    await checkUpdate();
    assert.equal(us.asked, undefined);
    assert.equal(env.toasts.at(-1), t('err.noAutoUpdate'));
  });
});
