// The shell's snapshot rules and header, run without a page: the bridge is a fake
// fetch that answers /local/state and /local/install from a script.
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { refresh, header, state, FEATURES } from '../../frontend/app.js';
import { setLocale, t } from '../../frontend/i18n.js';

const realFetch = globalThis.fetch;

function bridge(routes) {
  const seen = [];
  globalThis.fetch = async (path, init) => {
    seen.push(path);
    const route = routes[path.split('?')[0] + (path.includes('rescan=1') ? '?rescan' : '')] ?? routes[path.split('?')[0]];
    const { status = 200, body = {} } = typeof route === 'function' ? route() : route || { status: 404, body: '404 page not found\n' };
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    return { status, ok: status >= 200 && status < 300, text: async () => text };
  };
  return seen;
}

const group = (id) => ({ id, name: `g${id}`, platform: 'anthropic', rate_multiplier: 1, import_targets: ['work'] });
const signedIn = (extra = {}) => ({
  signed_in: true,
  user: { id: 7, email: 'demo@velloran.test', username: 'demo', balance: 12.5 },
  groups: [group(1), group(2)],
  keys: [{ id: 3 }],
  image_links: [],
  pricing: { top_up: 1, usd_cny: 7.1 },
  monitor: { available: true, channels: [{ group_id: 1 }] },
  fixture: true,
  ...extra,
});

beforeEach(() => {
  globalThis.window = { VELLOR: { session: 's', fixture: true } };
  setLocale('zh');
  Object.assign(state, { phase: 'boot', screen: 'connect', snap: null, problem: '', stale: undefined, loginError: '' });
  FEATURES.length = 0;
});

afterEach(() => {
  globalThis.fetch = realFetch;
  delete globalThis.window;
});

describe('refresh', () => {
  test('a good snapshot clears the problem and the stale mark and chooses the phase', async () => {
    state.problem = 'old';
    state.stale = true;
    const seen = bridge({ '/local/state?rescan': { body: { data: signedIn() } }, '/local/install': { body: { data: {} } } });
    assert.equal(await refresh(true), true);
    assert.equal(seen[0], '/local/state?rescan=1');
    assert.equal(state.phase, 'app');
    assert.equal(state.problem, '');
    assert.equal(state.stale, undefined);
    assert.equal(state.snap.groups.length, 2);
  });

  test('a site failure after a good read keeps the groups on screen, marked stale, with the problem', async () => {
    bridge({ '/local/state': { body: { data: signedIn() } } });
    await refresh();
    state.phase = 'app';
    const failed = { signed_in: true, user: { id: 0, email: '', username: '', balance: 0 }, groups: [], keys: [], image_links: [], engine: { installed: true } };
    bridge({ '/local/state': { status: 400, body: { data: failed, error: { code: 'operation_failed', message: '读不到分组' } } } });
    assert.equal(await refresh(), false);
    assert.equal(state.stale, true);
    assert.equal(state.problem, '读不到分组');
    assert.deepEqual(state.snap.groups.map((g) => g.id), [1, 2]);
    assert.equal(state.snap.user.id, 7);
    assert.deepEqual(state.snap.keys, [{ id: 3 }]);
    assert.equal(state.snap.monitor.available, true);
    // What the failing read did compute is taken.
    assert.deepEqual(state.snap.engine, { installed: true });
    assert.equal(state.phase, 'app');
  });

  test('a failing read that still lists groups or has signed out keeps nothing from before', async () => {
    bridge({ '/local/state': { body: { data: signedIn() } } });
    await refresh();
    const partial = signedIn({ groups: [group(9)], keys: [] });
    bridge({ '/local/state': { status: 400, body: { data: partial, error: { code: 'operation_failed', message: 'keys failed' } } } });
    await refresh();
    assert.equal(state.stale, undefined);
    assert.deepEqual(state.snap.groups.map((g) => g.id), [9]);
    assert.deepEqual(state.snap.keys, []);
  });

  test('an ended session shows the sign-in page with the session-expired message and no problem', async () => {
    bridge({ '/local/state': { body: { data: signedIn() } } });
    await refresh();
    state.phase = 'app';
    state.problem = 'earlier';
    bridge({ '/local/state': { status: 401, body: { error: { code: 'login_required', message: 'token expired' } } } });
    await refresh();
    assert.equal(state.phase, 'login');
    assert.equal(state.snap.signed_in, false);
    assert.equal(state.problem, '');
    assert.equal(state.loginError, t('login.sessionExpired'));
  });

  test('signing out clears the signed-in work and tells the feature modules', async () => {
    let told = 0;
    FEATURES.push({ signedOut: () => told++ });
    Object.assign(state, { busy: { groupId: 1, kind: 'work' }, all: true, sketch: { image: 'x' }, wallet: { balance: 1 }, payment: {}, redemption: {} });
    state.results.work[1] = { error: 'x' };
    bridge({ '/local/state': { body: { data: { signed_in: false, groups: [], keys: [], image_links: [] } } } });
    await refresh();
    assert.equal(told, 1);
    assert.equal(state.busy, null);
    assert.equal(state.all, false);
    assert.equal(state.sketch, null);
    assert.equal(state.wallet, null);
    assert.equal(state.payment, null);
    assert.deepEqual(state.results, { work: {}, image: {}, draw: {} });
    // Not signed in before either: no session-expired message.
    assert.equal(state.loginError, '');
  });

  test('an unreachable bridge leaves the page signed out with the problem and no snapshot', async () => {
    globalThis.fetch = async () => {
      throw new TypeError('Failed to fetch');
    };
    await refresh();
    assert.equal(state.snap, null);
    assert.equal(state.phase, 'login');
    assert.equal(state.problem, t('base.backendUnavailable'));
  });

  test('a running install hands the install states to the feature modules', async () => {
    const seen = [];
    FEATURES.push({ installing: (installs) => seen.push(installs) });
    const installs = { magpie: { state: 'downloading', done: 1, total: 2 }, cherry: { state: 'done' } };
    bridge({ '/local/state': { body: { data: signedIn() } }, '/local/install': { body: { data: installs } } });
    await refresh();
    assert.deepEqual(state.installs, installs);
    assert.deepEqual(seen, [installs]);
    bridge({ '/local/state': { body: { data: signedIn() } }, '/local/install': { body: { data: { magpie: { state: 'failed' } } } } });
    await refresh();
    assert.equal(seen.length, 1);
  });
});

describe('header', () => {
  test('the balance pill shows from a user id on and reads below one dollar as low', () => {
    state.phase = 'app';
    const cases = [
      [{ id: 7, email: 'a@b.cn', balance: 0.99 }, true, true],
      [{ id: 7, email: 'a@b.cn', balance: 1 }, true, false],
      [{ id: 0, email: '', balance: 5 }, false, false],
      [{ id: 7, email: 'a@b.cn', balance: 'n/a' }, false, false],
    ];
    for (const [user, shown, low] of cases) {
      state.snap = { signed_in: true, user };
      const html = header();
      assert.equal(html.includes('balance-pill'), shown, JSON.stringify(user));
      assert.equal(html.includes('is-low'), low, JSON.stringify(user));
    }
  });

  test('the account button shows the first letter of the e-mail or name, else a middle dot', () => {
    state.phase = 'app';
    const cases = [
      [{ id: 1, email: 'demo@velloran.test', username: 'x' }, 'D'],
      [{ id: 1, email: '', username: 'élan' }, 'É'],
      [{ id: 1, email: '', username: '' }, '·'],
    ];
    for (const [user, letter] of cases) {
      state.snap = { signed_in: true, user };
      assert.match(header(), new RegExp(`class="avatar"[^>]*>${letter}</button>`));
    }
  });

  test('the sign-in phase shows only the language button', () => {
    state.phase = 'login';
    const html = header();
    assert.match(html, /lang-btn/);
    assert.doesNotMatch(html, /data-nav|avatar|data-action="refresh"/);
  });
});
