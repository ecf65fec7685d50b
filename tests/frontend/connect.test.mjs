// The connect page without a browser: the number forms of savings and prices, a
// row's status line, what "connect all" would do and how it says so, install steps,
// the model list's folding and search, and one import against a fake bridge (what it
// sends, what it keeps when it fails, and when it asks before acting).
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { state } from '../../frontend/shell.js';
import { setLocale, t } from '../../frontend/i18n.js';
import { cs, resetConnect, pct, cutText, share, money, shortModel, stageText } from '../../frontend/connect-state.js';
import { who, allSteps, allPlan, allFace, connect, channelOf, uptime, groupLogo, resultLine, faceOf, connectButton, page } from '../../frontend/connect.js';
import { installStep, installPercent, installError, engineProblem, take, stopFollowing } from '../../frontend/install.js';
import { savingText, savingTitle } from '../../frontend/saving.js';
import { shownRows, changed, onCount, matches, priceCells, callMoney, tierTitle, pricingExample, keepChoice } from '../../frontend/models.js';
import { usesNow, wiredTool } from '../../frontend/tools.js';
import { textSteps } from '../../frontend/cherry-guide.js';

const realFetch = globalThis.fetch;

// Two-word product names are kept whole with a no-break space on the page.
const spaced = (text) => String(text).replace(/\u00a0/g, ' ');

// A fake bridge: answers by path from `routes` (a value or a function of the body)
// and records every request with its parsed body.
function bridge(routes) {
  const seen = [];
  globalThis.fetch = async (path, init) => {
    const body = init?.body ? JSON.parse(init.body) : undefined;
    seen.push({ path, method: init?.method, body });
    const route = routes[path.split('?')[0]];
    const answer = typeof route === 'function' ? route(body, path) : route;
    const { status = 200, payload = {} } = answer || { status: 404, payload: '404 page not found\n' };
    const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
    return { status, ok: status >= 200 && status < 300, text: async () => text };
  };
  return seen;
}

// Just enough of a document for the page's redraws to find nothing to redraw.
const fakeDocument = {
  getElementById: () => null,
  querySelector: () => null,
  querySelectorAll: () => [],
  activeElement: null,
  visibilityState: 'visible',
  addEventListener: () => {},
};

const claude = (extra = {}) => ({ id: 1, name: 'Claude', platform: 'anthropic', rate_multiplier: 1, import_targets: ['work'], ...extra });
const painter = (extra = {}) => ({
  id: 2,
  name: 'Painter',
  platform: 'openai',
  rate_multiplier: 1,
  allow_image_generation: true,
  import_targets: ['work', 'draw', 'image'],
  abilities: { chat: true, image: true, image_models: ['gpt-image-1'] },
  ...extra,
});

function snapshot(extra = {}) {
  return {
    signed_in: true,
    user: { id: 7, balance: 20 },
    groups: [claude(), painter()],
    keys: [],
    image_links: [],
    engine: { installed: true, ready: true, installable: true, version: '2.0.0' },
    cherry: { installed: true, version: '1.5.0' },
    magpie_image: { first: ['gpt-image-1'] },
    pricing: { top_up: 1, usd_cny: 7.2, fx_source: 'cfets', plaza: true },
    ...extra,
  };
}

beforeEach(() => {
  setLocale('zh');
  resetConnect();
  cs.installs = {};
  cs.upgrade = false;
  globalThis.window = { VELLOR: { session: 's', fixture: true } };
  globalThis.document = fakeDocument;
  Object.assign(state, { phase: 'app', screen: 'connect', snap: snapshot(), problem: null, stale: undefined });
});

afterEach(() => {
  // No watch or poller outlives its test.
  page.sessionEnded();
  stopFollowing();
  globalThis.fetch = realFetch;
  delete globalThis.window;
  delete globalThis.document;
});

describe('savings and prices', () => {
  test('the saving tag: ranges, a share just under 1, and dearer than official', () => {
    const cases = [
      ['range', { low: 0.3, high: 0.995 }, '-30~99%'],
      ['exact', { low: 0.42, high: 0.42 }, '-42%'],
      ['range under one point reads as one figure', { low: 0.421, high: 0.424 }, '-42%'],
      ['low at zero is not a range', { low: 0, high: 0.5 }, '-50%'],
      ['dearer', { low: -0.2, high: -0.12 }, '+12%'],
      ['no saving at all', { low: 0, high: 0 }, '+0%'],
    ];
    for (const [name, s, want] of cases) assert.equal(savingText({ saving: s }), want, name);
    assert.equal(pct(0.996), 99, 'just under 1 never reads 100');
    assert.equal(pct(1), 100);
    assert.equal(pct(-0.3), 30);
  });

  test('the saving tooltip works the figures out', () => {
    const exact = savingTitle({ low: 0.5, high: 0.5, rate: 1.2, estimated: true });
    assert.match(exact, /便宜 50%/);
    assert.ok(exact.includes('1.2 ÷ 7.2 = 实付是官方价的 50%（按渠道倍率估算）'), exact);
    const range = savingTitle({ low: 0.3, high: 0.6, rate: 1 });
    assert.ok(range.includes('实付是官方价的 40% ~ 70%'), range);
    assert.match(savingTitle({ low: -0.1, high: -0.1, rate: 3 }), /贵 10%/);
  });

  test('money and small per-call prices', () => {
    const cases = [
      [123.4, '123', '123'],
      [12.34, '12.3', '12.3'],
      [1.2, '1.2', '1.2'],
      [0.0412, '0.04', '0.041'],
      [0.5, '0.5', '0.5'],
    ];
    for (const [n, m, c] of cases) {
      assert.equal(money(n), m, `money ${n}`);
      assert.equal(callMoney(n), c, `per call ${n}`);
    }
    assert.equal(share(0.4567), '45.7%');
    assert.equal(shortModel('vellor-u1/claude-sonnet'), 'claude-sonnet');
    assert.equal(shortModel('plain'), 'plain');
  });

  test('token prices with the price note: rate, converted official, cut; cache line', () => {
    const p = { official_in: 3, official_out: 15, site_in: 4.5, site_out: 22.5, official_cache_read: 0.3, site_cache_read: 0.45, site_cache_write_1h: 9 };
    const c = priceCells(p, claude());
    assert.equal(c.official, '$3 / $15');
    assert.equal(c.site, '¥4.5 / ¥22.5');
    assert.equal(c.rate, '1.5×');
    assert.equal(c.cny, '¥21.6 / ¥108');
    assert.equal(c.cut, '-79%');
    assert.equal(c.more, false);
    assert.ok(c.cache, 'a cache line');
    assert.equal(c.cache.site, '¥0.45 / —');
    assert.equal(c.cache.writeTitle, '1 小时缓存写 ¥9');
    // Without an official price the group's saving rate stands in, and there is no cut.
    const plain = priceCells({ site_in: 2, site_out: 8 }, claude({ saving: { low: 0.2, high: 0.2, rate: 0.8 } }));
    assert.equal(plain.official, '—');
    assert.equal(plain.rate, '0.8×');
    assert.equal(plain.cut, '');
  });

  test('per-call prices: tiers, unit, and dearer than official', () => {
    const c = priceCells({ site_in: 0, site_out: 0, site_call: 0.0412, official_call: 0.004, rate: 1.5, unit: '张', unit_code: 'image', each: [{ tier: '1K', site: 0.0412 }, { tier: '2K', site: 0.08 }] });
    assert.equal(c.label, '每张');
    assert.equal(c.site, '1K ¥0.041 · 2K ¥0.08');
    assert.equal(c.official, '$0.004');
    assert.equal(c.cut, '+43%');
    assert.equal(c.more, true);
    assert.equal(priceCells({ site_in: 0, site_out: 0, site_call: 1, unit: '帧' }).label, '每帧');
    // The unit is said by its code, never by its Chinese word.
    assert.equal(priceCells({ site_in: 0, site_out: 0, site_call: 1, unit: '张' }).label, '每张', 'no code: the unit as it came');
    setLocale('en');
    try {
      assert.equal(priceCells({ site_in: 0, site_out: 0, site_call: 1, unit: '秒', unit_code: 'second' }).label, t('models.perSecond'));
    } finally {
      setLocale('zh');
    }
  });

  test('without the price note only the three plain columns carry values', () => {
    state.snap = snapshot({ pricing: undefined });
    const c = priceCells({ official_in: 3, official_out: 15, site_in: 4.5, site_out: 22.5 });
    assert.equal(c.rate, '');
    assert.equal(c.cut, '');
    assert.equal(c.cny, '—');
  });

  test('the tier tooltip names the longer tiers and how they count', () => {
    const title = tierTitle({ tier: '≤200K', longer: [{ tier: '>200K', site_in: 9, site_out: 45, site_cache_read: 0.9 }], basis: 'whole_request' });
    assert.equal(title, ['这是上下文 ≤200K 的价格', '>200K：输入 ¥9 / 输出 ¥45 / 缓存读 ¥0.9', '整个请求按上下文到达的那一档计价'].join('\n'));
  });

  test('the pricing example takes the first exact saving, else the first saving', () => {
    state.snap = snapshot({
      groups: [claude({ saving: { low: 0.3, high: 0.6, rate: 1 } }), painter({ saving: { low: 0.5, high: 0.5, rate: 0.5 } })],
      pricing: { top_up: 0.5, usd_cny: 7.2 },
    });
    const ex = pricingExample();
    assert.equal(ex.group, 'Painter');
    assert.deepEqual([ex.balance, ex.paid, ex.official, ex.share, ex.cut], ['10', '20', '144', '13.89', 86]);
  });
});

describe('a row', () => {
  test('the status line: parts, tone and rate text', () => {
    assert.deepEqual([who(claude()).tone, who(claude()).words], ['', '还没接入']);
    assert.equal(who(claude({ rate_multiplier: 1.5 })).words, '还没接入 · 倍率 1.5×');
    assert.equal(who(claude({ rate_multiplier: 1.5, saving: { low: 0.2, high: 0.2, rate: 1.5 } })).words, '还没接入', 'a tag, no rate');
    assert.deepEqual([who(claude({ imported: true })).tone, who(claude({ imported: true })).words], ['ok', '已导入 Magpie']);

    state.snap = snapshot({ magpie_image: { model: 'vellor-u7-g2/gpt-image-1', group_id: 2 } });
    cs.results.image[2] = { conn: { opened: true }, error: null };
    const w = who(painter({ imported: true }));
    assert.equal(spaced(w.words), '已导入 Magpie · 生图用 gpt-image-1 · Cherry Studio 待完成');
    assert.equal(w.tone, 'ok');

    cs.busy = { groupId: 2, kind: 'image' };
    assert.equal(who(painter()).tone, 'warn', 'importing wins');
    assert.match(spaced(who(painter()).words), /正在打开 Cherry Studio/);
    cs.busy = null;

    cs.results.work[1] = { conn: null, error: new Error('x'), missing: false };
    assert.deepEqual([who(claude()).tone, who(claude()).words], ['err', '导入失败']);
  });

  test('a linked Cherry Studio link counts as done and reads as linked', () => {
    state.snap = snapshot({ image_links: [{ group_id: 2, key_id: 9, last_used_at: '2026-12-18T10:00:00Z' }] });
    assert.equal(faceOf(painter(), 'image'), 'done');
    assert.match(spaced(who(painter()).words), /已连上 Cherry Studio/);
  });

  test('logos: platform marks, the picture glyph for image-only groups', () => {
    assert.equal(groupLogo(claude()), 'anthropic');
    assert.equal(groupLogo({ platform: 'antigravity', import_targets: ['work'] }), 'gemini');
    assert.equal(groupLogo({ platform: 'composite', import_targets: ['image'] }), 'image');
    assert.equal(groupLogo({ platform: 'composite', import_targets: ['work'] }), 'layers');
  });

  test('the buttons: disabled and pointing at the notice when Magpie is not ready; locked while an import runs', () => {
    state.snap = snapshot({ engine: { installed: false } });
    const off = connectButton(claude(), 'work');
    assert.match(off, / disabled aria-describedby="engine-notice"/);
    state.snap = snapshot();
    cs.busy = { groupId: 2, kind: 'work' };
    assert.match(connectButton(claude(), 'work'), /aria-disabled="true"/);
    assert.match(connectButton(painter(), 'work'), /is-busy[\s\S]*aria-busy="true"/);
  });

  test('the uptime strip: the group\'s own channel first, its words as the label', () => {
    state.snap = snapshot({
      monitor: {
        available: true,
        range: '近 24 小时',
        channels: [
          { group_id: 1, name: 'm', model: 'claude-x', status: 'down', cells: [] },
          { group_id: 1, name: 'all', status: 'operational', availability: 99.951, cells: [{ status: 'operational' }, null] },
        ],
      },
    });
    assert.equal(channelOf(claude()).name, 'all');
    const strip = uptime(claude());
    assert.match(strip, /aria-label="渠道状态：正常，可用率 100.0%（近 24 小时）"|aria-label="渠道状态：[^"]*100.0%/);
    assert.equal((strip.match(/bar-cell/g) || []).length, 2);
    state.snap.monitor.channels[1].availability = 0.9982;
    assert.match(uptime(claude()), /可用率 99\.8%/, 'a share reads as a percentage');
    assert.equal(uptime(painter()), '<span class="uptime"></span>', 'no channel: an empty strip');
    state.snap = snapshot({ monitor: { available: false, channels: [] } });
    assert.equal(uptime(claude()), '');
  });

  test('the outcome line: the error, the created key, the stage, and the recreate button only for a missing key', () => {
    cs.last.work = 1;
    const err = Object.assign(new Error(), { code: 'key_missing', said: '网站上找不到', text: null });
    cs.results.work[1] = { conn: { key_created: true, stage: 'creating_key' }, error: err, missing: true };
    const line = resultLine('work');
    assert.match(line, /Claude/);
    assert.ok(line.includes(t('connect.keyReusedNote')));
    assert.ok(line.includes(stageText({ stage: 'creating_key' })));
    assert.match(line, /data-action="recreate-key" data-group="1" data-kind="work"/);
    cs.results.work[1] = { conn: { stage: 'applying' }, error: new Error('x'), missing: false };
    assert.doesNotMatch(resultLine('work'), /recreate-key/);
    assert.equal(stageText({ stage: 'complete' }), '', 'no stage for a finished answer');
  });
});

describe('connect all', () => {
  const tool = (id, status, family, extra = {}) => ({ id, name: id, status, family, ...extra });

  test('the steps: image groups first, the best-ranked draw group, Cherry Studio hand-offs', () => {
    state.snap = snapshot({
      groups: [claude(), painter(), painter({ id: 3, name: 'Grok', platform: 'grok', abilities: { image_models: ['grok-2-image'] } })],
      magpie_image: { first: ['grok-2-image', 'gpt-image-1'] },
    });
    const steps = allSteps().map((s) => `${s.kind}:${s.group.id}`);
    assert.deepEqual(steps, ['work:2', 'work:3', 'work:1', 'draw:3', 'image:2', 'image:3']);
  });

  test('no draw step while Magpie Image has a model or is outdated; no Cherry steps while it is broken', () => {
    state.snap = snapshot({ magpie_image: { model: 'x/y' }, cherry: { installed: true, error: 'broken' } });
    assert.deepEqual(allSteps().map((s) => s.kind), ['work', 'work']);
    state.snap = snapshot({ magpie_image: { outdated: { have: '1.0', need: '2.0' } }, cherry: { installed: false } });
    assert.deepEqual(allSteps().map((s) => s.kind), ['work', 'work']);
  });

  test('nothing left: the done face; only an unwired tool left and a done chat-only group: one tools step', () => {
    const done = snapshot({
      groups: [claude({ imported: true })],
      tools: [tool('claude', 'configured', 'claude')],
    });
    state.snap = done;
    assert.deepEqual(allSteps(), []);
    assert.equal(allFace(), 'done');
    state.snap = { ...done, tools: [tool('codex', 'none', 'gpt')] };
    assert.deepEqual(allSteps().map((s) => `${s.kind}:${s.group.id}`), ['tools:1']);
    // A tool the last import skipped is not offered again.
    cs.last.work = 1;
    cs.results.work[1] = { conn: { results: [tool('codex', 'skipped', 'gpt')] }, error: null };
    assert.deepEqual(allSteps(), []);
    assert.equal(wiredTool('codex').status, 'skipped');
  });

  test('the face stays "add" without Magpie or while the snapshot is partial', () => {
    state.snap = snapshot({ groups: [claude({ imported: true })], engine: { installed: false }, cherry: { installed: false } });
    assert.equal(allFace(), 'add');
    state.snap = snapshot({ groups: [claude({ imported: true })], partial: true, cherry: { installed: false } });
    assert.equal(allFace(), 'add');
  });

  test('the plan: imports, which tools switch, stay or are skipped, the draw step, the Cherry windows', () => {
    state.snap = snapshot({
      tools: [
        tool('claude', 'none', 'claude'),
        tool('codex', 'other', 'gpt', { model: 'openai/gpt-5' }),
        tool('gemini', 'none', 'gemini'),
        tool('opencode', 'none', ''),
        tool('qoder', 'configured', 'claude'),
      ],
      cherry: { installed: false },
    });
    assert.deepEqual(allPlan(allSteps()), [
      '导入 2 条专线到 Magpie：Painter、Claude',
      '把 claude、opencode 换成 Velloran 的模型（各用同厂商的）',
      'codex 保持 openai 的 gpt-5（别家），不动',
      '不换：gemini（还没有 Gemini 的专线）',
      '生图交给 Magpie Image：用 Painter 的生图模型',
    ].map((l) => l.replace(/Magpie Image/g, 'Magpie\u00a0Image')));
  });

  test('only image groups to import: the tools stay as they are', () => {
    state.snap = snapshot({ groups: [painter()], cherry: { installed: false }, magpie_image: { model: 'a/b', group_id: 2 } });
    assert.deepEqual(allPlan(allSteps()), ['导入 1 条专线到 Magpie：Painter', '不改编程工具正在用的模型']);
  });

  test('English counts choose their form', () => {
    setLocale('en');
    state.snap = snapshot({ groups: [claude()], cherry: { installed: false } });
    assert.match(allPlan(allSteps())[0], /^Import 1 channel/);
  });
});

describe('installs', () => {
  test('the step text and the bar', () => {
    const cases = [
      [{ state: 'checking' }, '正在找最新版本…', 0],
      [{ state: 'downloading', done: 5242880, total: 20971520 }, '正在下载 · 5.0 / 20.0 MB', 25],
      [{ state: 'downloading', done: 100 }, '正在下载…', null],
      [{ state: 'verifying' }, '正在校验…', 100],
      [{ state: 'restarting' }, '正在重新打开…', 100],
      [{ state: 'failed', error: 'x' }, '', null],
    ];
    for (const [p, text, bar] of cases) {
      assert.equal(installStep(p), text, p.state);
      assert.equal(installPercent(p), bar, p.state);
    }
  });

  test('why an install failed: by the reason the program names, else as it wrote it', () => {
    const cases = [
      ['zh', { error: '已取消下载', reason: 'cancelled' }, '已取消下载'],
      ['en', { error: '已取消下载', reason: 'cancelled' }, 'The download was cancelled'],
      ['ru', { error: '从镜像下载的文件与官方校验值不符，没有安装', reason: 'wrong_sum' }, 'Скачанный файл не совпадает с официальной контрольной суммой, ничего не установлено'],
      ['en', { error: '下载卡住了：45 秒没有收到数据，请检查网络后再试', reason: 'stalled' }, 'The download stopped receiving data. Check the network and try again'],
      // Magpie's own steps, with the app's name in the words.
      ['en', { error: 'Magpie 官网没有给出这台电脑能用的版本或校验值，没有安装', reason: 'no_asset' }, 'The Magpie website offers no verified build for this computer, so nothing was installed'],
      ['ru', { error: '读不到 Magpie 的最新版本：HTTP 503', reason: 'feed_unreadable' }, 'Не удалось узнать последнюю версию Magpie. Проверьте сеть и попробуйте ещё раз'],
      ['zh', { error: 'Magpie 已装好，但没能启动：无法启动 Magpie', reason: 'not_started' }, 'Magpie 已装好，但没能启动。请手动打开 Magpie，再回来点“重新检测”'],
      ['en', { error: '新版本已装好……', reason: 'not_quit' }, 'The new version is installed, but the running Magpie didn’t quit (it may be busy with a request). Quit Magpie from its tray or menu bar icon, then click “Check again”'],
      // No reason: as the program said it, even when the text looks like a known one.
      ['en', { error: '已取消下载' }, '已取消下载'],
      ['en', { error: '下载失败：HTTP 503', reason: 'toString' }, '下载失败：HTTP 503'],
      ['en', { error: '' }, ''],
    ];
    for (const [lang, p, shown] of cases) {
      setLocale(lang);
      assert.equal(installError({ state: 'failed', ...p }), shown, `${lang} ${p.error}`);
    }
    setLocale('zh');
  });

  test('why Magpie cannot be used: by the reason the program names, else its words quoted', () => {
    const cases = [
      ['en', { error: 'Magpie 的网关端口被其他程序占用', reason: 'port_taken' }, 'Another program is using Magpie’s gateway port. Close that program or give Magpie another port, then click “Check again”.'],
      ['ru', { error: '读不到 Magpie 的版本', reason: 'no_version' }, 'Magpie не сообщил свою версию — файл может быть повреждён. Переустановите Magpie и нажмите «Проверить».'],
      ['zh', { error: 'Magpie 正在执行其他操作，状态稍后刷新', reason: 'busy' }, 'Magpie 正在执行其他操作，状态稍后刷新'],
      // No reason (a read given up half-way): the words as they are, quoted outside Chinese.
      ['zh', { error: '操作已取消' }, '操作已取消'],
      ['en', { error: '操作已取消' }, 'That didn’t work. The message (in Chinese) reads: “操作已取消”. Try again; if it keeps happening, contact support.'],
      ['en', { error: '操作已取消', reason: 'constructor' }, 'That didn’t work. The message (in Chinese) reads: “操作已取消”. Try again; if it keeps happening, contact support.'],
      ['ru', { error: '' }, 'Не получилось, причина не указана. Попробуйте ещё раз.'],
    ];
    for (const [lang, e, shown] of cases) {
      setLocale(lang);
      assert.equal(engineProblem({ installed: true, ...e }), shown, `${lang} ${e.reason}`);
    }
    setLocale('zh');
  });

  test('a finished Cherry Studio install hands over the group that waited for it', async () => {
    state.snap = snapshot({ cherry: { installed: false, installable: true } });
    cs.cherryFor = 2;
    cs.installs = { cherry: { state: 'installing' } };
    const seen = bridge({
      '/local/state': { payload: { data: snapshot() } },
      '/local/install': { payload: { data: { cherry: { state: 'done' } } } },
      '/local/import': { payload: { data: { key_id: 5, key_created: true, opened: true, stage: 'opened' } } },
      '/local/image-links': { payload: { data: [] } },
    });
    await take({ cherry: { state: 'done' } });
    assert.equal(cs.cherryFor, 0);
    const handOff = seen.find((r) => r.path === '/local/import');
    assert.deepEqual(handOff?.body, { group_id: 2 });
  });

  test('a failed upgrade drops the group waiting to draw; a done one imports it into Magpie Image', async () => {
    cs.upgrade = true;
    cs.afterUpgrade = 2;
    cs.installs = { magpie: { state: 'installing' } };
    const seen = bridge({
      '/local/state': { payload: { data: snapshot() } },
      '/local/install': { payload: { data: {} } },
      '/local/draw': { payload: { data: { imported: true, models_ready: true, stage: 'complete', results: [] } } },
    });
    await take({ magpie: { state: 'failed', error: '下载中断' } });
    assert.equal(cs.afterUpgrade, 0);
    assert.equal(seen.filter((r) => r.path === '/local/draw').length, 0);

    cs.afterUpgrade = 2;
    cs.installs = { magpie: { state: 'installing' } };
    await take({ magpie: { state: 'done' } });
    assert.equal(cs.upgrade, false);
    assert.deepEqual(seen.find((r) => r.path === '/local/draw')?.body, { action: 'connect', group_id: 2 });
  });
});

describe('importing one group', () => {
  test('a first import sends the group alone; a connect-all step of a chat-only group asks to wire the tools', async () => {
    const seen = bridge({
      '/local/connect': { payload: { data: { key_id: 9, key_created: true, imported: true, models_ready: true, stage: 'complete', results: [] } } },
      '/local/state': { payload: { data: snapshot({ groups: [claude({ imported: true }), painter()] }) } },
      '/local/install': { payload: { data: {} } },
    });
    assert.equal(await connect(1, 'work'), true);
    assert.deepEqual(seen.find((r) => r.path === '/local/connect').body, { group_id: 1, connect_all: false });
    assert.equal(cs.results.work[1].single, true);
    assert.equal(cs.last.work, 1);
    assert.equal(cs.busy, null);

    seen.length = 0;
    await connect(1, 'work', '', true, { wire: true, quiet: true });
    assert.deepEqual(seen.find((r) => r.path === '/local/connect').body, { group_id: 1, connect_all: true });
    assert.equal(seen.filter((r) => r.path === '/local/state').length, 0, 'quiet: no snapshot read');

    seen.length = 0;
    await connect(2, 'work', '', true, { wire: true, quiet: true });
    assert.deepEqual(seen.find((r) => r.path === '/local/connect').body, { group_id: 2, connect_all: false }, 'image groups are never wired');
  });

  test('a key missing on the site keeps the answer, marks it, and the retry sends recreate', async () => {
    let recreate = false;
    const seen = bridge({
      '/local/connect': (body) =>
        body.recreate
          ? { payload: { data: { key_id: 11, key_created: true, imported: true, models_ready: true, stage: 'complete', results: [] } } }
          : {
              status: 409,
              payload: { error: { code: 'key_missing', message: '网站上找不到这条专线原来的 Key' }, data: { key_id: 0, stage: 'checking', results: [] } },
            },
      '/local/state': { payload: { data: snapshot() } },
      '/local/install': { payload: { data: {} } },
    });
    assert.equal(await connect(1, 'work'), false);
    const res = cs.results.work[1];
    assert.equal(res.missing, true);
    assert.equal(res.conn.stage, 'checking');
    setLocale('en');
    assert.match(resultLine('work'), /Create a new key/);
    setLocale('zh');
    recreate = true;
    assert.equal(await connect(1, 'work', '', true, { recreate }), true);
    assert.deepEqual(seen.filter((r) => r.path === '/local/connect').map((r) => r.body), [
      { group_id: 1, connect_all: false },
      { group_id: 1, connect_all: false, recreate: true },
    ]);
  });

  test('refusals: unknown group, a way it does not offer, another import running, Magpie not ready', async () => {
    const seen = bridge({});
    assert.equal(await connect(99, 'work'), false);
    assert.equal(await connect(1, 'image'), false);
    cs.busy = { groupId: 2, kind: 'work' };
    assert.equal(await connect(1, 'work'), false);
    cs.busy = null;
    state.snap = snapshot({ engine: { installed: true, ready: false } });
    assert.equal(await connect(1, 'work'), false);
    assert.deepEqual(seen, []);
  });

  test('Cherry Studio missing: the group waits for it instead of calling', async () => {
    state.snap = snapshot({ cherry: { installed: false, installable: true } });
    const seen = bridge({});
    assert.equal(await connect(2, 'image'), false);
    assert.equal(cs.cherryFor, 2);
    assert.deepEqual(seen, []);
  });

  test('an expired session ends the import with null and clears busy', async () => {
    bridge({
      '/local/connect': { status: 401, payload: { error: { code: 'login_required', message: '请先登录' } } },
      '/local/state': { payload: { data: { signed_in: false } } },
      '/local/install': { payload: { data: {} } },
    });
    assert.equal(await connect(1, 'work'), null);
    assert.equal(cs.busy, null);
  });

  test('a draw import counts the group as in Magpie too, and drops its model list', async () => {
    cs.models.set(2, { list: [] });
    bridge({
      '/local/draw': { payload: { data: { key_id: 3, imported: true, models_ready: true, stage: 'complete', results: [] } } },
      '/local/state': { payload: { data: snapshot({ magpie_image: { model: 'p/gpt-image-1', group_id: 2 } }) } },
      '/local/install': { payload: { data: {} } },
    });
    assert.equal(await connect(2, 'draw', 'gpt-image-1'), true);
    assert.equal(cs.results.work[2].conn.imported, true);
    assert.equal(cs.models.has(2), false);
  });

  test('a work import saves a changed model choice first and stops when that fails', async () => {
    cs.models.set(1, { list: [{ id: 'a', on: true }, { id: 'b', on: true }], off: new Set(['b']) });
    const seen = bridge({ '/local/models': { status: 500, payload: { error: { code: 'operation_failed', message: '写不进去' } } } });
    assert.equal(await connect(1, 'work'), false);
    assert.deepEqual(seen.map((r) => [r.path, r.body]), [['/local/models', { group_id: 1, off: ['b'] }]]);
    assert.equal(cs.busy, null);
  });
});

describe('the link watch after a hand-off', () => {
  const settle = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
    await new Promise((r) => setImmediate(r));
  };

  test('reads the links every 12 seconds until the group is linked, then stops', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
    let linked = false;
    const seen = bridge({
      '/local/import': { payload: { data: { key_id: 5, key_created: true, opened: true, stage: 'opened' } } },
      '/local/state': { payload: { data: snapshot() } },
      '/local/install': { payload: { data: {} } },
      '/local/image-links': () => ({ payload: { data: [{ group_id: 2, key_id: 5, ...(linked ? { last_used_at: '2026-12-18T12:00:00Z' } : {}) }] } }),
    });
    assert.equal(await connect(2, 'image'), true);
    const reads = () => seen.filter((r) => r.path === '/local/image-links').length;
    t.mock.timers.tick(12000);
    await settle();
    assert.equal(reads(), 1);
    linked = true;
    t.mock.timers.tick(12000);
    await settle();
    assert.equal(reads(), 2);
    assert.equal(state.snap.image_links[0].last_used_at, '2026-12-18T12:00:00Z');
    t.mock.timers.tick(60000);
    await settle();
    assert.equal(reads(), 2, 'no more reads once linked');
  });

  test('gives up 15 minutes after the hand-off', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
    const seen = bridge({
      '/local/import': { payload: { data: { key_id: 5, opened: true, stage: 'opened' } } },
      '/local/state': { payload: { data: snapshot() } },
      '/local/install': { payload: { data: {} } },
      '/local/image-links': { payload: { data: [] } },
    });
    await connect(2, 'image');
    for (let i = 0; i < 80; i++) {
      t.mock.timers.tick(12000);
      await settle();
    }
    const reads = seen.filter((r) => r.path === '/local/image-links').length;
    assert.ok(reads >= 70 && reads <= 76, `about one read per 12 s for 15 minutes, got ${reads}`);
  });
});

describe('the model list', () => {
  const rows = (n) => Array.from({ length: n }, (_, i) => ({ id: `model-${i + 1}`, on: true }));

  test('six rows until unfolded; searching lists every match', () => {
    const m = { list: rows(9), off: new Set(), query: '', all: false };
    assert.equal(shownRows(m).length, 6);
    m.all = true;
    assert.equal(shownRows(m).length, 9);
    m.all = false;
    m.query = '  MODEL-1 ';
    assert.deepEqual(shownRows(m).map((r) => r.id), ['model-1']);
    m.query = 'model';
    assert.equal(shownRows(m).length, 9, 'a search shows past the fold');
  });

  test('changes: switching one off and on again leaves none; the count follows the off set', () => {
    const m = { list: rows(3), off: new Set() };
    assert.equal(changed(m), false);
    m.off.add('model-2');
    assert.equal(changed(m), true);
    assert.equal(onCount(m), 2);
    m.off.delete('model-2');
    assert.equal(changed(m), false);
    // A model stored as off and switched on is a change too.
    const n = { list: [{ id: 'x', on: false }], off: new Set() };
    assert.equal(changed(n), true);
  });

  test('select none while searching touches only the matches', () => {
    const m = { list: [{ id: 'gpt-4o', on: true }, { id: 'gpt-image-1', on: true }, { id: 'claude', on: true }], off: new Set(), query: 'gpt' };
    for (const r of matches(m)) m.off.add(r.id);
    assert.deepEqual([...m.off], ['gpt-4o', 'gpt-image-1']);
  });

  test('saving a choice: nothing to save, a save, and nothing saved when every model is off', async () => {
    const seen = bridge({ '/local/models': { payload: { data: { saved: true } } } });
    cs.models.set(1, { list: [{ id: 'a', on: true }], off: new Set() });
    assert.equal(await keepChoice(1), true);
    assert.equal(seen.length, 0, 'no change, no call');
    cs.models.set(1, { list: [{ id: 'a', on: true }, { id: 'b', on: false }], off: new Set(['a']) });
    assert.equal(await keepChoice(1), true);
    assert.deepEqual(seen[0].body, { group_id: 1, off: ['a'] });
    assert.deepEqual(cs.models.get(1).list.map((r) => r.on), [false, true], 'the stored state follows');
    cs.models.set(1, { list: [{ id: 'a', on: true }], off: new Set(['a']) });
    assert.equal(await keepChoice(1), true);
    assert.equal(seen.length, 1, 'every model off: not saved');
  });
});

describe('local tools and the guide', () => {
  test('what a tool uses now', () => {
    state.snap = snapshot({ signins: { claude: 'claude-sub' } });
    const cases = [
      [{ status: 'none', model: 'x/sonnet' }, false, '用它自己的设置（sonnet）'],
      [{ status: 'none' }, false, '还没接'],
      [{ status: 'other', model: 'claude-sub/opus' }, false, '用你自己的 Claude 订阅（opus）'],
      [{ status: 'other', model: 'group/vellor-claude-first' }, false, '用 Magpie 的路由组 vellor-claude-first'],
      [{ status: 'other', model: 'openrouter/gpt-5' }, true, ' openrouter 的 gpt-5（别家）'],
    ];
    for (const [tool, plain, want] of cases) assert.equal(usesNow(tool, plain), want, JSON.stringify(tool));
  });

  test('the text steps for Cherry Studio 1.x and for later versions', () => {
    assert.deepEqual(textSteps(true), [t('connect.cherryNext.add'), t('connect.cherryNext.syncV1'), t('connect.cherryNext.draw')]);
    assert.equal(textSteps(false)[0], t('connect.cherryNext.welcome'));
    assert.ok(textSteps(false).includes(t('connect.cherryNext.syncV2')));
  });
});
