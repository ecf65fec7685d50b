import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { call, esc, usd, cents, statusLabel, statusTone, modelMenuPlacement, menuKeyTarget, BridgeError } from '../../frontend/base.js';
import { setLocale, t } from '../../frontend/i18n.js';

// A fake fetch that records requests and answers from a script.
function fakeFetch(answer) {
  const seen = [];
  const fn = async (path, init) => {
    seen.push({ path, init });
    if (answer instanceof Error) throw answer;
    const { status = 200, body = '' } = typeof answer === 'function' ? answer(path, init) : answer;
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    return {
      status,
      ok: status >= 200 && status < 300,
      text: async () => text,
    };
  };
  fn.seen = seen;
  return fn;
}

const realFetch = globalThis.fetch;

beforeEach(() => {
  globalThis.window = { VELLOR: { session: 'a'.repeat(64), fixture: true } };
  setLocale('zh');
});

afterEach(() => {
  globalThis.fetch = realFetch;
  delete globalThis.window;
  setLocale('zh');
});

async function failure(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('expected the call to fail');
}

describe('call', () => {
  test('sends the bridge secret, and JSON only when there is a body', async () => {
    globalThis.fetch = fakeFetch({ body: { data: { ok: 1 } } });
    assert.deepEqual(await call('GET', '/local/state?part=account'), { ok: 1 });
    assert.deepEqual(await call('POST', '/local/session', { action: 'logout' }), { ok: 1 });
    const [get, post] = globalThis.fetch.seen;
    assert.equal(get.path, '/local/state?part=account');
    assert.equal(get.init.method, 'GET');
    assert.equal(get.init.headers['X-Vellor-Session'], 'a'.repeat(64));
    assert.equal(get.init.headers['Content-Type'], undefined);
    assert.equal(get.init.body, undefined);
    assert.equal(post.init.headers['Content-Type'], 'application/json');
    assert.equal(post.init.body, '{"action":"logout"}');
  });

  test('sends an empty secret when the bootstrap script did not set one', async () => {
    delete globalThis.window;
    globalThis.fetch = fakeFetch({ body: { data: true } });
    await call('GET', '/local/auth');
    assert.equal(globalThis.fetch.seen[0].init.headers['X-Vellor-Session'], '');
  });

  test('failures map to codes and localised texts', async () => {
    const cases = [
      {
        name: 'no connection at all',
        answer: new TypeError('Failed to fetch'),
        code: 'unavailable',
        message: () => t('base.backendUnavailable'),
      },
      {
        name: 'a refused request (missing secret)',
        answer: { status: 403, body: 'forbidden\n' },
        code: 'http',
        message: () => t('base.backendHttpError', { status: 403 }),
        status: 403,
      },
      {
        name: 'an unrouted path',
        answer: { status: 404, body: '404 page not found\n' },
        code: 'http',
        message: () => t('base.backendHttpError', { status: 404 }),
      },
      {
        name: 'a failed status with a JSON body but no error member',
        answer: { status: 500, body: { data: { x: 1 } } },
        code: 'http',
        message: () => t('base.backendHttpError', { status: 500 }),
      },
      {
        name: 'a service error',
        answer: { status: 400, body: { error: { code: 'invalid_credentials', message: '邮箱或密码不对。' } } },
        code: 'invalid_credentials',
        message: () => '邮箱或密码不对。',
      },
      {
        name: 'an error envelope even with a success status',
        answer: { status: 200, body: { error: { code: 'too_frequent', message: '操作太频繁了，请稍后再试。' } } },
        code: 'too_frequent',
        message: () => '操作太频繁了，请稍后再试。',
      },
    ];
    for (const c of cases) {
      globalThis.fetch = fakeFetch(c.answer);
      const e = await failure(call('GET', '/local/state'));
      assert.ok(e instanceof BridgeError, c.name);
      assert.equal(e.code, c.code, c.name);
      assert.equal(e.message, c.message(), c.name);
      if (c.status) assert.equal(e.status, c.status, c.name);
    }
  });

  test('a service error keeps what was done and is shown in the page language', async () => {
    setLocale('en');
    globalThis.fetch = fakeFetch({
      status: 400,
      body: { data: { signed_in: false }, error: { code: 'INVALID_CREDENTIALS', message: '邮箱或密码不对。' } },
    });
    const e = await failure(call('POST', '/local/session', { action: 'login' }));
    assert.equal(e.code, 'INVALID_CREDENTIALS');
    assert.equal(e.message, t('err.invalid_credentials'));
    assert.notEqual(e.message, '邮箱或密码不对。');
    assert.deepEqual(e.data, { signed_in: false });
  });

  test('another program\'s words come in detail and are quoted; a detail that is no text is dropped', async () => {
    setLocale('en');
    const said = (detail) => ({ status: 400, body: { error: { code: 'magpie_command_failed', message: 'Magpie provider 失败：key refused', detail } } });
    globalThis.fetch = fakeFetch(said('key refused'));
    const worded = await failure(call('POST', '/local/connect', { group_id: 1 }));
    assert.equal(worded.detail, 'key refused');
    assert.equal(worded.message, t('err.magpieCommandSaid', { line: 'key refused' }));
    globalThis.fetch = fakeFetch(said({ line: 'x' }));
    const odd = await failure(call('POST', '/local/connect', { group_id: 1 }));
    assert.equal(odd.detail, '');
    assert.equal(odd.message, t('err.magpie_command_failed'));
  });

  test('a kept failure is told in the language it is read in', async () => {
    globalThis.fetch = fakeFetch({ status: 403, body: 'forbidden\n' });
    const refused = await failure(call('GET', '/local/state'));
    globalThis.fetch = fakeFetch({ status: 408, body: { error: { code: 'interrupted', message: '操作已中断，请按原请求重试或检查结果' } } });
    const interrupted = await failure(call('GET', '/local/state'));
    assert.equal(interrupted.message, '操作已中断，请按原请求重试或检查结果');
    assert.equal(interrupted.said, '操作已中断，请按原请求重试或检查结果');
    setLocale('ru');
    assert.equal(refused.message, t('base.backendHttpError', { status: 403 }));
    assert.match(refused.message, /HTTP 403/);
    assert.equal(interrupted.message, t('err.interrupted'));
  });

  test('a call given up by its caller fails as aborted, not as an unreachable bridge', async () => {
    const controller = new AbortController();
    globalThis.fetch = (path, init) =>
      new Promise((resolve, reject) => {
        const gone = () => reject(new DOMException('The user aborted a request.', 'AbortError'));
        if (init.signal.aborted) gone();
        init.signal.addEventListener('abort', gone);
      });
    const pending = call('POST', '/local/session', { action: 'login' }, { signal: controller.signal });
    controller.abort();
    const e = await failure(pending);
    assert.equal(e.code, 'aborted');
    assert.equal(e.message, t('base.cancelled'));
    // Without a signal a failed fetch is still the bridge out of reach.
    globalThis.fetch = fakeFetch(new TypeError('Failed to fetch'));
    assert.equal((await failure(call('GET', '/local/state'))).code, 'unavailable');
  });

  test('an unreadable success answer counts as an empty object', async () => {
    for (const body of ['', 'not json', '[1,2]', 'null']) {
      globalThis.fetch = fakeFetch({ status: 200, body });
      assert.equal(await call('GET', '/local/update'), undefined, JSON.stringify(body));
    }
  });
});

describe('formatting', () => {
  test('esc escapes the five markup characters and prints nothing for null', () => {
    const cases = [
      [`<img src=x onerror="a('b')">&`, '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;'],
      [null, ''],
      [undefined, ''],
      [0, '0'],
      ['Velloran · 接入', 'Velloran · 接入'],
    ];
    for (const [input, want] of cases) assert.equal(esc(input), want);
  });

  test('dollars read the American way in every language', () => {
    for (const code of ['zh', 'ru', 'en']) {
      setLocale(code);
      assert.equal(usd(1234.5), '$1,234.50');
      assert.equal(usd(0.99), '$0.99');
      assert.equal(usd('abc'), '$0.00');
    }
  });

  test('cents rounds to two decimals', () => {
    assert.equal(cents(1.005 + 1e-9), 1.01);
    assert.equal(cents(2.344), 2.34);
    assert.equal(cents('x'), 0);
  });

  test('channel states have labels and tones; unknown ones are shown as sent', () => {
    setLocale('en');
    assert.equal(statusLabel('operational'), t('status.operational'));
    assert.equal(statusLabel('maintenance'), 'maintenance');
    assert.deepEqual(
      ['operational', 'degraded', 'down', 'insufficient', 'unknown'].map(statusTone),
      ['ok', 'warn', 'err', '', ''],
    );
  });
});

describe('menus', () => {
  const viewport = { width: 660, height: 600 };
  const button = (top, left = 100, width = 180, height = 27) => ({ top, left, width, height, bottom: top + height, right: left + width });

  test('the model menu opens below when it fits, above when it does not and there is room', () => {
    const cases = [
      // [button top, headings, items, expect below]
      { top: 100, headings: 2, items: 5, below: true }, // 12 + 52 + 150 + 9 = 223
      { top: 420, headings: 2, items: 5, below: false },
      { top: 150, headings: 3, items: 12, below: true }, // 480 high: no room above either
      { top: 340, headings: 1, items: 7, below: false }, // 248 high: 371 + 248 > 592
    ];
    for (const c of cases) {
      const p = modelMenuPlacement(button(c.top), viewport, c.headings, c.items);
      assert.equal(p.below, c.below, JSON.stringify(c));
      assert.equal(p.height, 12 + 26 * c.headings + 30 * c.items + 9 * Math.max(0, c.headings - 1));
    }
  });

  test('the model menu is as wide as its button but at least 232 px and stays in the window', () => {
    assert.equal(modelMenuPlacement(button(100, 100, 180), viewport, 1, 2).width, 232);
    assert.equal(modelMenuPlacement(button(100, 100, 300), viewport, 1, 2).width, 300);
    const p = modelMenuPlacement(button(100, 500, 120), viewport, 1, 2);
    assert.equal(p.left + p.width, viewport.width - 8);
  });

  test('arrow keys, Home and End move through the items and wrap around', () => {
    const cases = [
      ['ArrowDown', 0, 3, 1],
      ['ArrowDown', 2, 3, 0],
      ['ArrowUp', 0, 3, 2],
      ['ArrowUp', -1, 3, 2],
      ['ArrowDown', -1, 3, 0],
      ['Home', 2, 3, 0],
      ['End', 0, 3, 2],
      ['Tab', 0, 3, -2],
      ['ArrowDown', -1, 0, -1],
    ];
    for (const [key, from, count, want] of cases) assert.equal(menuKeyTarget(key, from, count), want, `${key} from ${from}`);
  });
});

// Served to a browser, the bootstrap script carries no secret: the page trades the
// launch token of its address's fragment for it, once, and keeps it in the tab.
describe('the launch hand-over', () => {
  let store;
  let replaced;

  beforeEach(() => {
    globalThis.window = { VELLOR: { fixture: false, session: '' } };
    store = new Map();
    globalThis.sessionStorage = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) };
    replaced = [];
    globalThis.location = { hash: '', pathname: '/', search: '?lang=en' };
    globalThis.history = {
      state: null,
      replaceState(state, title, url) {
        replaced.push(url);
        const at = url.indexOf('#');
        globalThis.location.hash = at < 0 ? '' : url.slice(at);
      },
    };
  });

  afterEach(() => {
    delete globalThis.sessionStorage;
    delete globalThis.location;
    delete globalThis.history;
  });

  test('trades the token once for all the calls waiting, clears it from the address and keeps the secret', async () => {
    const secret = 'b'.repeat(64);
    globalThis.location.hash = '#launch=T1&keep=1';
    const fetch = fakeFetch((path) => (path === '/launch' ? { body: { fixture: true, session: secret } } : { body: { data: 1 } }));
    globalThis.fetch = fetch;
    await Promise.all([call('GET', '/local/state'), call('GET', '/local/auth')]);
    await call('GET', '/local/wallet');
    const trades = fetch.seen.filter((r) => r.path === '/launch');
    assert.equal(trades.length, 1);
    assert.equal(trades[0].init.method, 'POST');
    assert.equal(trades[0].init.headers['Content-Type'], 'application/json');
    assert.deepEqual(JSON.parse(trades[0].init.body), { launch: 'T1' });
    const calls = fetch.seen.filter((r) => r.path !== '/launch');
    assert.equal(calls.length, 3);
    for (const r of calls) assert.equal(r.init.headers['X-Vellor-Session'], secret, r.path);
    assert.deepEqual(replaced, ['/?lang=en#keep=1']);
    assert.equal(store.get('vellor.session'), secret);
    assert.equal(globalThis.window.VELLOR.fixture, true);
  });

  test('a refused token (spent by an earlier load of this tab) leaves the kept secret in use', async () => {
    const kept = 'c'.repeat(64);
    store.set('vellor.session', kept);
    globalThis.location.hash = '#launch=T2';
    const fetch = fakeFetch((path) => (path === '/launch' ? { status: 403, body: 'forbidden\n' } : { body: { data: 1 } }));
    globalThis.fetch = fetch;
    await call('GET', '/local/state');
    await call('GET', '/local/state');
    assert.equal(fetch.seen.filter((r) => r.path === '/launch').length, 1, 'a refused token is not tried again');
    for (const r of fetch.seen.filter((x) => x.path !== '/launch')) assert.equal(r.init.headers['X-Vellor-Session'], kept);
  });

  test('the window keeps the secret its bootstrap script carries and trades nothing', async () => {
    globalThis.window = { VELLOR: { fixture: false, session: 'a'.repeat(64) } };
    globalThis.location.hash = '#launch=T3';
    const fetch = fakeFetch({ body: { data: 1 } });
    globalThis.fetch = fetch;
    await call('GET', '/local/state');
    assert.deepEqual(fetch.seen.map((r) => r.path), ['/local/state']);
    assert.equal(fetch.seen[0].init.headers['X-Vellor-Session'], 'a'.repeat(64));
  });
});
