// The shell's snapshot rules, the one way a session ends, the registries and the
// header, run without a page: the bridge is a fake fetch that answers /local/state
// and /local/install from a script.
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { refresh, header, state, registerPage, registerFeature, endSession, sessionStarted, homePage, open } from '../../frontend/shell.js';
import { setLocale, t } from '../../frontend/i18n.js';

const realFetch = globalThis.fetch;

function bridge(routes) {
  const seen = [];
  globalThis.fetch = async (path, init) => {
    seen.push({ path, init });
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
  engine: { installed: true },
  fixture: true,
  ...extra,
});
const signedOut = () => ({ signed_in: false, groups: [], keys: [], image_links: [], fixture: true });

// Pages and features registered by one test are taken out after it.
let registered = [];
const page = (p) => registered.push(registerPage({ view: () => '', ...p }));
const feature = (f) => registered.push(registerFeature(f));

beforeEach(() => {
  globalThis.window = { VELLOR: { session: 's', fixture: true } };
  setLocale('zh');
  Object.assign(state, { phase: 'boot', screen: '', snap: null, problem: null, stale: undefined });
});

afterEach(() => {
  for (const forget of registered) forget();
  registered = [];
  globalThis.fetch = realFetch;
  delete globalThis.window;
});

// Brings the window to the signed-in page with a good snapshot.
async function signedInWindow() {
  bridge({ '/local/state': { body: { data: signedIn() } } });
  await refresh();
  state.phase = 'app';
}

describe('refresh', () => {
  test('a good snapshot clears the problem and the stale mark and chooses the phase', async () => {
    state.phase = 'login';
    state.problem = new Error('old');
    state.stale = true;
    const seen = bridge({ '/local/state?rescan': { body: { data: signedIn() } }, '/local/install': { body: { data: {} } } });
    assert.equal(await refresh(true), true);
    assert.equal(seen[0].path, '/local/state?rescan=1');
    assert.equal(state.phase, 'app');
    assert.equal(state.problem, null);
    assert.equal(state.stale, undefined);
    assert.equal(state.snap.groups.length, 2);
  });

  test('a site failure after a good read keeps the groups on screen, marked stale, with the problem', async () => {
    await signedInWindow();
    const failed = { signed_in: true, user: { id: 0, email: '', username: '', balance: 0 }, groups: [], keys: [], image_links: [], engine: { installed: false } };
    bridge({ '/local/state': { status: 400, body: { data: failed, error: { code: 'operation_failed', message: '读不到分组' } } } });
    assert.equal(await refresh(), false);
    assert.equal(state.stale, true);
    assert.equal(state.problem.message, '读不到分组');
    assert.deepEqual(state.snap.groups.map((g) => g.id), [1, 2]);
    assert.equal(state.snap.user.id, 7);
    assert.deepEqual(state.snap.keys, [{ id: 3 }]);
    assert.equal(state.snap.monitor.available, true);
    // What the failing read did compute is taken.
    assert.deepEqual(state.snap.engine, { installed: false });
    assert.equal(state.phase, 'app');
  });

  test('a failing read that still lists groups keeps nothing from before', async () => {
    await signedInWindow();
    const partial = signedIn({ groups: [group(9)], keys: [] });
    bridge({ '/local/state': { status: 400, body: { data: partial, error: { code: 'operation_failed', message: 'keys failed' } } } });
    await refresh();
    assert.equal(state.stale, undefined);
    assert.deepEqual(state.snap.groups.map((g) => g.id), [9]);
    assert.deepEqual(state.snap.keys, []);
  });

  test('a read that fails without a snapshot never reads as signed out', async () => {
    const cases = [
      { name: 'interrupted, with a zero snapshot', status: 408, body: { data: signedOut(), error: { code: 'interrupted', message: '操作已中断，请按原请求重试或检查结果' } } },
      { name: 'the service closing, with a zero snapshot', status: 503, body: { data: signedOut(), error: { code: 'closed', message: '后端已关闭' } } },
      { name: 'interrupted, nothing else', status: 408, body: { error: { code: 'interrupted', message: '操作已中断，请按原请求重试或检查结果' } } },
      { name: 'a refused request', status: 403, body: 'forbidden\n' },
      { name: 'a failure whose data is no snapshot', status: 400, body: { data: { saved: false }, error: { code: 'operation_failed', message: '坏了' } } },
      { name: 'a site failure whose snapshot says signed out', status: 400, body: { data: signedOut(), error: { code: 'operation_failed', message: '坏了' } } },
      { name: 'an unknown failure with a zero snapshot', status: 500, body: { data: { ...signedOut(), fixture: false }, error: { code: 'something_new', message: '?' } } },
      { name: 'no bridge at all', unreachable: true },
    ];
    for (const c of cases) {
      await signedInWindow();
      let ended = 0;
      const forget = registerFeature({ sessionEnded: () => ended++ });
      if (c.unreachable) {
        globalThis.fetch = async () => {
          throw new TypeError('Failed to fetch');
        };
      } else {
        bridge({ '/local/state': { status: c.status, body: c.body } });
      }
      assert.equal(await refresh(), false, c.name);
      forget();
      assert.equal(state.phase, 'app', c.name);
      assert.equal(state.snap.signed_in, true, c.name);
      assert.deepEqual(state.snap.groups.map((g) => g.id), [1, 2], c.name);
      assert.equal(state.snap.fixture, true, c.name);
      assert.ok(state.problem?.message, c.name);
      assert.equal(ended, 0, c.name);
    }
  });

  test('without any snapshot the window shows what happened, not the sign-in page', async () => {
    state.phase = 'login';
    state.snap = null;
    globalThis.fetch = async () => {
      throw new TypeError('Failed to fetch');
    };
    await refresh();
    assert.equal(state.phase, 'error');
    assert.equal(state.problem.message, t('base.backendUnavailable'));
    // Trying again and getting an answer leaves the error phase.
    bridge({ '/local/state': { body: { data: signedOut() } } });
    assert.equal(await refresh(), true);
    assert.equal(state.phase, 'login');
    assert.equal(state.problem, null);
  });

  test('an ended session ends once, tells every feature whether the user asked, and keeps the local parts', async () => {
    const told = [];
    feature({ sessionEnded: (why) => told.push(why) });
    await signedInWindow();
    bridge({ '/local/state': { status: 401, body: { error: { code: 'login_required', message: 'token expired' } } } });
    await refresh();
    assert.equal(state.phase, 'login');
    assert.equal(state.snap.signed_in, false);
    assert.equal(state.snap.user, undefined);
    assert.equal(state.snap.groups, undefined);
    assert.equal(state.snap.fixture, true);
    assert.equal(state.problem, null);
    assert.deepEqual(told, [{ expired: true }]);
    // Further signed-out reads end nothing more.
    bridge({ '/local/state': { body: { data: signedOut() } } });
    await refresh();
    assert.deepEqual(told, [{ expired: true }]);
  });

  test('signing out goes through the same reset, without the expired mark', async () => {
    const told = [];
    feature({ sessionEnded: (why) => told.push(why) });
    await signedInWindow();
    endSession();
    assert.equal(state.phase, 'login');
    bridge({ '/local/state': { body: { data: signedOut() } } });
    await refresh();
    assert.deepEqual(told, [{ expired: false }]);
  });

  test('a session begun by a sign-in stays signed in when the next read fails', async () => {
    bridge({ '/local/state': { body: { data: signedOut() } } });
    await refresh();
    state.phase = 'login';
    sessionStarted({ signed_in: true, user: { id: 9, email: 'new@velloran.test' } });
    bridge({ '/local/state': { status: 408, body: { error: { code: 'interrupted', message: '操作已中断' } } } });
    await refresh();
    assert.equal(state.phase, 'app');
    assert.equal(state.snap.user.id, 9);
    assert.equal(state.snap.groups, undefined);
    assert.equal(state.problem.code, 'interrupted');
  });

  test('a running install hands the install states to the features', async () => {
    const seen = [];
    feature({ installing: (installs) => seen.push(installs) });
    const installs = { magpie: { state: 'downloading', done: 1, total: 2 }, cherry: { state: 'done' } };
    bridge({ '/local/state': { body: { data: signedIn() } }, '/local/install': { body: { data: installs } } });
    await refresh();
    assert.deepEqual(seen, [installs]);
    bridge({ '/local/state': { body: { data: signedIn() } }, '/local/install': { body: { data: { magpie: { state: 'failed' } } } } });
    await refresh();
    assert.equal(seen.length, 1);
  });

  test('the problem follows the language it is read in', async () => {
    await signedInWindow();
    bridge({ '/local/state': { status: 408, body: { error: { code: 'interrupted', message: '操作已中断，请按原请求重试或检查结果' } } } });
    await refresh();
    assert.equal(state.problem.message, '操作已中断，请按原请求重试或检查结果');
    setLocale('en');
    assert.equal(state.problem.message, t('err.interrupted'));
  });
});

describe('registries', () => {
  test('the navigation lists the pages with a tab, in registration order; the signed-out page is not one', () => {
    page({ name: 'login', phase: 'login' });
    page({ name: 'first', tab: 'nav.connect' });
    page({ name: 'helper' });
    page({ name: 'second', tab: 'nav.wallet' });
    assert.equal(homePage(), 'first');
    state.phase = 'app';
    state.snap = signedIn();
    state.screen = 'second';
    const html = header();
    assert.deepEqual([...html.matchAll(/class="tab[^"]*" data-nav="(\w+)"/g)].map((m) => m[1]), ['first', 'second']);
    assert.match(html, /class="tab is-current" data-nav="second" aria-current="page"/);
  });

  test('an action, a form or a page name can be taken once; taking a feature out frees them', () => {
    feature({ actions: { 'one-thing': () => {} }, forms: { 'one-form': () => {} } });
    assert.throws(() => registerFeature({ actions: { 'one-thing': () => {} } }), /one-thing/);
    assert.throws(() => registerFeature({ forms: { 'one-form': () => {} } }), /one-form/);
    assert.throws(() => registerFeature({ actions: { refresh: () => {} } }), /refresh/);
    page({ name: 'p1' });
    assert.throws(() => registerPage({ name: 'p1', view: () => '' }), /p1/);
    assert.throws(() => registerPage({ name: 'no-view' }), /view/);
    for (const forget of registered) forget();
    registered = [];
    feature({ actions: { 'one-thing': () => {} } });
    page({ name: 'p1' });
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

  test('signed out, and with nothing read, only the language button shows', () => {
    for (const phase of ['login', 'error']) {
      state.phase = phase;
      const html = header();
      assert.match(html, /lang-btn/, phase);
      assert.doesNotMatch(html, /data-nav|avatar|data-action="refresh"/, phase);
    }
  });
});

describe('open', () => {
  test('site pages are opened in the page language, others without it', async () => {
    setLocale('ru');
    const seen = bridge({ '/local/open': { body: { data: { opened: true } } } });
    for (const target of ['orders', 'site-usage', 'register', 'forgot-password', 'magpie-download']) {
      assert.deepEqual(await open(target, target === 'register' ? { email: 'a@b.cn' } : {}), { opened: true });
    }
    const bodies = seen.map((s) => JSON.parse(s.init.body));
    assert.deepEqual(bodies, [
      { target: 'orders', lang: 'ru' },
      { target: 'site-usage', lang: 'ru' },
      { target: 'register', lang: 'ru', email: 'a@b.cn' },
      { target: 'forgot-password', lang: 'ru' },
      { target: 'magpie-download' },
    ]);
    assert.ok(seen.every((s) => s.path === '/local/open' && s.init.method === 'POST'));
  });
});
