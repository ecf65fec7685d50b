// The window's pages served from frontend/ straight into Chromium, with the /local/
// calls answered by a scripted stand-in of the service: groups, keys made per group,
// imports into Magpie, hand-offs to Cherry Studio, model choices and installs that
// step forward on every poll. It lets the page's own behaviour (faces, dialogs,
// focus, layout) be tested without the program; what the program answers is covered
// by the tests that run it.
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { deflateSync } from 'node:zlib';
import { afterEach } from 'node:test';

import { DOC_LANG, ROOT, openBrowser } from './harness.mjs';

export const ORIGIN = 'http://velloran.test';
const FRONTEND = path.join(ROOT, 'frontend');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

const price = (i) => ({ official_in: 3 + i, official_out: 15 + i, site_in: 2.4 + i, site_out: 12 + i, official_cache_read: 0.3, site_cache_read: 0.25 });

// A real PNG for the test picture: a warm 96 × 96 gradient with a round face, made
// here so the page draws what Magpie would send.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

let picture = '';
export function testPicture() {
  if (picture) return picture;
  const size = 96;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const line = Buffer.alloc(1 + size * 3);
    for (let x = 0; x < size; x++) {
      const face = (x - 48) ** 2 + (y - 52) ** 2 < 26 ** 2;
      const [r, g, b] = face ? [240, 150, 60] : [255 - y, 214 - y / 2, 160 + x / 3];
      line.set([r, g, b].map(Math.round), 1 + x * 3);
    }
    rows.push(line);
  }
  const head = Buffer.alloc(13);
  head.writeUInt32BE(size, 0);
  head.writeUInt32BE(size, 4);
  head.set([8, 2, 0, 0, 0], 8);
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', head),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  picture = `data:image/png;base64,${png.toString('base64')}`;
  return picture;
}

export function defaultWorld() {
  return {
    user: { id: 7, email: 'demo@velloran.test', username: 'demo', balance: 42.5 },
    groups: [
      {
        id: 11,
        name: 'Claude 官方线路',
        platform: 'anthropic',
        rate_multiplier: 0.8,
        import_targets: ['work'],
        abilities: { chat: true, image: false, known: true },
        saving: { low: 0.35, high: 0.62, rate: 0.8 },
      },
      {
        id: 12,
        name: 'GPT 多模态',
        platform: 'openai',
        rate_multiplier: 1.2,
        allow_image_generation: true,
        import_targets: ['work', 'draw', 'image'],
        abilities: { chat: true, image: true, known: true, image_models: ['gpt-image-1'] },
      },
    ],
    models: {
      11: Array.from({ length: 9 }, (_, i) => ({ id: `claude-model-${i + 1}`, on: true, price: price(i) })),
      12: [
        { id: 'gpt-5', on: true, price: price(1) },
        { id: 'gpt-image-1', on: true, price: { site_in: 0, site_out: 0, site_call: 0.29, official_call: 0.04, rate: 1.2, unit: '张', unit_code: 'image' } },
      ],
    },
    engine: { installed: true, installable: true, running: true, ready: true, version: '2.4.0' },
    cherry: { installed: true, installable: true, version: '2.1.0' },
    magpieImage: { first: ['gpt-image-1'] },
    tools: [
      { id: 'claude', name: 'Claude Code', status: 'none', family: 'claude', detail: '' },
      { id: 'codex', name: 'Codex', status: 'other', family: 'gpt', model: 'openai/gpt-5', detail: '' },
    ],
    prefer: [], // the snapshot's subscription-first rows
    signins: {},
    toolFail: {}, // "action tool" -> { code, message }: that change fails once
    toolHold: null, // "action tool" whose answer waits until releaseTool()
    pricing: { top_up: 1, usd_cny: 7.1, fx_source: 'cfets', fx_date: '2026-12-18', plaza: true },
    monitor: {
      available: true,
      range: '近 24 小时',
      channels: [
        { group_id: 11, name: 'Claude', status: 'operational', availability: 99.82, cells: Array.from({ length: 30 }, (_, i) => ({ status: i === 20 ? 'degraded' : 'operational' })) },
        { group_id: 12, name: 'GPT', status: 'degraded', availability: 97.1, cells: Array.from({ length: 30 }, () => ({ status: 'operational' })) },
      ],
    },
    drawRows: null, // the tool rows a draw import answers with (none when null)
    drawPrice: 0, // the price of one picture the snapshot shows after a draw
    drawBefore: '', // Magpie Image's model an undo goes back to
    drawFail: {}, // action -> { code, message, stage, key_created }: that call fails once
    drawHold: null, // the action whose answer waits until releaseDraw()
    sketchHold: false, // the next test picture waits until releaseSketch()
    sketchFail: null, // { code, message }: the next test picture fails
    sketchModel: '', // the model the picture says drew it (Magpie Image's by default)
    installSteps: ['checking', 'downloading', 'downloading', 'downloading', 'verifying', 'installing', 'done'],
    linkAfter: 1, // image-link reads before a handed group counts as linked
  };
}

// Starts the stand-in on a browser context. `world` is changed by the calls as the
// service would change its own state; `calls` records every /local/ request.
export async function servePages(context, world = defaultWorld()) {
  const calls = [];
  const keys = new Map(); // group id -> { id, deleted }
  const imported = new Set();
  const opened = new Set();
  const linked = new Set();
  const installs = { magpie: {}, cherry: {} };
  const off = new Map();
  let nextKey = 100;
  let linkReads = 0;

  const snapshot = () => ({
    signed_in: true,
    fixture: true,
    user: world.user,
    groups: world.groups.map((g) => ({ ...g, ...(imported.has(g.id) ? { imported: true } : {}) })),
    keys: [...keys.entries()].filter(([, k]) => !k.deleted).map(([gid, k]) => ({ id: k.id, name: `vellor-g${gid}`, masked: 'sk-…abcd', group_id: gid, active: true, use: 'tools' })),
    image_links: world.groups
      .filter((g) => g.allow_image_generation && keys.has(`c${g.id}`))
      .map((g) => ({ group_id: g.id, key_id: keys.get(`c${g.id}`).id, ...(linked.has(g.id) ? { last_used_at: '2026-12-18T12:00:00Z' } : {}) })),
    pricing: world.pricing,
    engine: world.engine,
    cherry: world.cherry,
    magpie_image: world.magpieImage,
    tools: world.tools,
    ...(world.toolsError ? { tools_error: world.toolsError } : {}),
    ...(world.toolsDetail ? { tools_detail: world.toolsDetail } : {}),
    ...(world.prefer.length ? { prefer: world.prefer } : {}),
    ...(Object.keys(world.signins).length ? { signins: world.signins } : {}),
    monitor: world.monitor,
  });

  // What a change of a coding tool does to the stand-in's tools: the site's model, a
  // chain that puts the subscription first, or the tool's own model again.
  const CHAINS = { claude: 'vellor-claude-first', codex: 'vellor-gpt-first' };
  const before = new Map();
  function changeTool(action, id) {
    const tl = world.tools.find((x) => x.id === id);
    const pref = world.prefer.find((p) => p.tool === id);
    if (!tl) return fail(400, 'tool_missing', 'Magpie 没有在这台电脑上找到这个工具');
    if (action === 'restart') return ok({ done: true });
    if (!before.has(id)) before.set(id, { status: tl.status, model: tl.model });
    if (action === 'use') {
      if (!tl.offer) return fail(400, 'no_pairing', '还没有 Claude 的专线导入 Magpie，不能换成Velloran', { done: false });
      Object.assign(tl, { status: 'configured', model: tl.offer });
      if (pref) pref.on = false;
    } else if (action === 'prefer') {
      if (!pref) return fail(400, 'invalid_request', '这个工具没有订阅优先', { done: false });
      Object.assign(tl, { status: 'other', model: `group/${CHAINS[id]}` });
      pref.on = true;
    } else {
      const was = before.get(id);
      Object.assign(tl, was);
      if (!was.model) delete tl.model;
      before.delete(id);
      if (pref) Object.assign(pref, { on: false, missing: false });
    }
    return ok({ done: true });
  }
  let releaseHeld = null;
  let releaseDraw = null;
  let releaseSketch = null;

  const ok = (data) => ({ status: 200, body: { data } });
  const fail = (status, code, message, data) => ({ status, body: { error: { code, message }, ...(data ? { data } : {}) } });

  // The key of a group: reused, created, or missing on the site.
  function keyFor(slot, recreate) {
    const k = keys.get(slot);
    if (k && k.deleted && !recreate) return { missing: true };
    if (k && !k.deleted) return { id: k.id, created: false };
    const id = nextKey++;
    keys.set(slot, { id, deleted: false });
    return { id, created: true };
  }

  function step(app) {
    const p = installs[app];
    const at = Math.min((p.at || 0) + 1, world.installSteps.length - 1);
    const next = world.installSteps[at];
    const done = next === 'downloading' ? (p.done || 0) + 12 * 1048576 : p.done;
    installs[app] = { ...p, at, state: next, total: 48 * 1048576, done: Math.min(done || 0, 48 * 1048576) };
    if (next === 'done') {
      if (app === 'magpie') Object.assign(world.engine, { installed: true, ready: true, running: true, version: p.version });
      if (app === 'cherry') Object.assign(world.cherry, { installed: true, version: p.version });
    }
  }

  const routes = {
    'GET /local/state': () => ok(snapshot()),
    'GET /local/install': () => {
      for (const app of Object.keys(installs)) {
        if (['checking', 'downloading', 'verifying', 'installing'].includes(installs[app].state)) step(app);
      }
      return ok(installs);
    },
    'POST /local/install': (b) => {
      if (b.action === 'cancel') {
        if (!['checking', 'downloading'].includes(installs[b.app].state)) return fail(409, 'not_cancellable', '现在不能取消');
        installs[b.app] = { ...installs[b.app], state: 'failed', error: '已取消下载' };
        return ok({ cancelled: true });
      }
      installs[b.app] = { state: 'checking', at: 0, version: b.app === 'magpie' ? '2.5.0' : '2.1.0' };
      return ok({ started: true });
    },
    'POST /local/connect': (b) => {
      const key = keyFor(b.group_id, b.recreate === true);
      if (key.missing) {
        return fail(409, 'key_missing', '网站上找不到这条专线原来的 Key（可能被删了、停用了，或上次没建成）。要重新创建一把吗？', {
          key_id: 0,
          key_created: false,
          imported: false,
          models_ready: false,
          stage: 'checking',
          results: [],
        });
      }
      imported.add(b.group_id);
      const results = b.connect_all
        ? world.tools.map((tl) => ({ id: tl.id, name: tl.name, status: tl.status === 'none' ? 'configured' : 'added', model: 'vellor-u7-g11/claude-model-1', detail: '' }))
        : [];
      for (const r of results) {
        const tl = world.tools.find((x) => x.id === r.id);
        if (tl && r.status === 'configured') Object.assign(tl, { status: 'configured', model: r.model });
      }
      return ok({ key_id: key.id, provider_id: `vellor-u7-g${b.group_id}-k${key.id}`, key_created: key.created, imported: true, models_ready: true, stage: 'complete', results });
    },
    'POST /local/draw': async (b) => {
      if (world.drawHold === b.action) {
        world.drawHold = null;
        await new Promise((r) => (releaseDraw = r));
      }
      const drawn = { key_id: 0, provider_id: '', key_created: false, imported: false, models_ready: false, results: [], models: [] };
      const failing = world.drawFail[b.action];
      if (failing) {
        delete world.drawFail[b.action];
        return fail(400, failing.code, failing.message, { ...drawn, stage: failing.stage || 'checking', key_created: !!failing.key_created });
      }
      if (b.action === 'undo') {
        if (Number(world.magpieImage.group_id) !== Number(b.group_id)) {
          return fail(400, 'not_drawing', 'Magpie Image 现在不是用Velloran的这个分组生图', { ...drawn, stage: 'checking' });
        }
        world.magpieImage = { first: world.magpieImage.first, ...(world.drawBefore ? { model: world.drawBefore } : {}) };
        return ok({ ...drawn, stage: 'undone' });
      }
      const key = keyFor(b.group_id, b.recreate === true);
      if (key.missing) return fail(409, 'key_missing', '网站上找不到这条专线原来的 Key', { stage: 'checking', results: [] });
      imported.add(b.group_id);
      const group = world.groups.find((g) => g.id === b.group_id);
      const models = group?.abilities?.image_models?.length ? group.abilities.image_models : ['gpt-image-1'];
      const rows = world.drawRows || [];
      const kept = rows.filter((r) => ['configured', 'already', 'noted'].includes(r.status)).map(({ app, ...r }) => r);
      world.magpieImage = {
        ...world.magpieImage,
        model: `vellor-u7-g${b.group_id}/${b.model || models[0]}`,
        group_id: b.group_id,
        ...(kept.length ? { tools: kept } : {}),
        ...(world.drawPrice ? { price: world.drawPrice } : {}),
      };
      const stage = rows.some((r) => r.status === 'failed' || r.status === 'manual') ? 'partial' : 'complete';
      return ok({ ...drawn, key_id: key.id, key_created: key.created, imported: true, models_ready: true, stage, results: rows, model: world.magpieImage.model, models });
    },
    'POST /local/sketch': async () => {
      if (world.sketchHold) {
        world.sketchHold = false;
        await new Promise((r) => (releaseSketch = r));
      }
      const failing = world.sketchFail;
      if (failing) {
        world.sketchFail = null;
        return fail(400, failing.code, failing.message);
      }
      return ok({ model: world.sketchModel || world.magpieImage.model || '', image: testPicture() });
    },
    'POST /local/import': (b) => {
      if (!world.cherry.installed) return fail(409, 'client_missing', '没有检测到 Cherry Studio，请先安装');
      const key = keyFor(`c${b.group_id}`, b.recreate === true);
      opened.add(b.group_id);
      return ok({ key_id: key.id, key_created: key.created, opened: true, stage: 'opened' });
    },
    'GET /local/image-links': () => {
      linkReads += 1;
      if (linkReads >= world.linkAfter) for (const g of opened) linked.add(g);
      return ok(snapshot().image_links);
    },
    'GET /local/models': (b, url) => {
      const gid = Number(url.searchParams.get('group_id'));
      const list = world.models[gid] || [];
      const offs = off.get(gid) || new Set();
      return ok({ group_id: gid, plaza: false, models: list.map((m) => ({ ...m, on: !offs.has(m.id) })) });
    },
    'POST /local/models': (b) => {
      off.set(b.group_id, new Set(b.off));
      return ok({ saved: true });
    },
    'POST /local/open': () => ok({ opened: true }),
    'POST /local/tool': async (b) => {
      const key = `${b.action} ${b.id}`;
      if (world.toolHold === key) {
        world.toolHold = null;
        await new Promise((r) => (releaseHeld = r));
      }
      const failing = world.toolFail[key];
      if (failing) {
        delete world.toolFail[key];
        return fail(400, failing.code, failing.message, { done: false });
      }
      return changeTool(b.action, b.id);
    },
  };

  await context.route(`${ORIGIN}/**`, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.pathname === '/bootstrap.js') {
      return route.fulfill({ contentType: 'text/javascript', body: 'window.VELLOR = { session: "page-test", fixture: true };' });
    }
    if (url.pathname.startsWith('/local/')) {
      const body = req.postData() ? JSON.parse(req.postData()) : {};
      calls.push({ method: req.method(), path: url.pathname, query: url.search, body });
      const handler = routes[`${req.method()} ${url.pathname}`];
      const answer = handler ? await handler(body, url) : { status: 404, body: '404 page not found\n' };
      return route.fulfill({
        status: answer.status,
        contentType: 'application/json',
        body: typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body),
      });
    }
    const file = path.join(FRONTEND, url.pathname === '/' ? 'index.html' : url.pathname);
    if (!file.startsWith(FRONTEND) || !existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({ contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: readFileSync(file) });
  });

  return {
    world,
    calls,
    deleteKey: (gid) => {
      const k = keys.get(gid);
      if (k) k.deleted = true;
    },
    keyOf: (gid) => keys.get(gid),
    installs,
    // Lets a held /local/tool answer go.
    releaseTool: () => {
      releaseHeld?.();
      releaseHeld = null;
    },
    // Lets a held /local/draw or /local/sketch answer go.
    releaseDraw: () => {
      releaseDraw?.();
      releaseDraw = null;
    },
    releaseSketch: () => {
      releaseSketch?.();
      releaseSketch = null;
    },
  };
}

// The lifecycle of a file of tests against this stand-in, as hooks where it is called
// (once, at the top of the file). `open(world, options)` opens a fresh browser on the pages in
// `lang` at `width` × `height` and resolves with the page once `ready` is there; the
// suite holds the test's `browser` and `bridge` (what servePages returns). After each
// test the browser is closed, and a test whose page reported problems fails.
export function bridgeSuite() {
  const suite = {
    browser: null,
    bridge: null,
    async open(world, { lang = 'zh', width = 660, height = 600, colorScheme = 'light', ready = '#main' } = {}) {
      suite.browser = await openBrowser({ width, height, colorScheme });
      suite.bridge = await servePages(suite.browser.context, world);
      const { page } = suite.browser;
      await page.goto(`${ORIGIN}/?lang=${lang}`);
      await page.waitForFunction((l) => document.documentElement.lang === l, DOC_LANG[lang]);
      await page.waitForSelector(ready);
      return page;
    },
  };
  afterEach(async () => {
    if (!suite.browser) return;
    const problems = suite.browser.problems.slice();
    await suite.browser.close();
    suite.browser = null;
    assert.deepEqual(problems, [], 'no script errors and no missing page files');
  });
  return suite;
}
