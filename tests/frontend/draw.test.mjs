// The Magpie Image block of the connect page without a browser: what it says for each
// state (checking, nothing set, set elsewhere, drawing with tools, problems, a failed
// draw, an undo), the test-picture button with its price and a short balance, the
// image-model menu, and the test picture, undo and picking against a fake bridge.
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { state } from '../../frontend/shell.js';
import { setLocale, t } from '../../frontend/i18n.js';
import { cs, hooks, resetConnect } from '../../frontend/connect-state.js';
import { drawResults, fillModelMenu, toolActions, picturePrice, sketchShort } from '../../frontend/tools.js';
import { BridgeError } from '../../frontend/base.js';
import { settle } from './page-env.mjs';

const realFetch = globalThis.fetch;
const realConnect = hooks.connect;
const spaced = (text) => String(text).replace(/\u00a0/g, ' ');
// The block's text with its markup taken out.
const text = (html) => spaced(html.replace(/<[^>]+>/g, '\n')).replace(/&amp;/g, '&').replace(/&quot;/g, '"');
const has = (html, s) => text(html).split('\n').includes(spaced(s));

const REF = 'vellor-u7-g3-k9/gpt-image-1';
const gpt = { id: 3, name: 'GPT 官方', platform: 'openai', import_targets: ['work', 'draw'], abilities: { image_models: ['gpt-image-1', 'gpt-image-2'] } };
const grok = { id: 6, name: 'Grok', platform: 'grok', import_targets: ['draw'], abilities: {} };
const claude = { id: 1, name: 'Claude 官方', platform: 'anthropic', import_targets: ['work'] };
const row = (id, status, extra = {}) => ({ id, name: { claude: 'Claude Code', codex: 'Codex', opencode: 'OpenCode', grok: 'Grok Build', gemini: 'Gemini CLI', crush: 'Crush' }[id] || id, status, detail: '', ...extra });

function snapshot(extra = {}) {
  return {
    signed_in: true,
    user: { id: 7, balance: 20 },
    groups: [claude, gpt, grok],
    keys: [],
    image_links: [],
    pricing: { top_up: 1, usd_cny: 7.1 },
    engine: { installed: true, ready: true, version: '0.1.1300' },
    cherry: { installed: false },
    tools: [row('claude', 'none', { app: 'running' }), row('codex', 'none')],
    magpie_image: { first: ['gpt-image-2', 'gpt-image-1'] },
    ...extra,
  };
}
const drawing = (extra = {}) => ({ model: REF, group_id: 3, first: ['gpt-image-2'], price: 0.0112, tools: [row('claude', 'configured'), row('magpie-note', 'noted')], ...extra });

// A fake bridge answering by path.
function bridge(routes) {
  const seen = [];
  globalThis.fetch = async (path, init) => {
    const body = init?.body ? JSON.parse(init.body) : undefined;
    seen.push({ path, body });
    const route = routes[path.split('?')[0]];
    const answer = typeof route === 'function' ? await route(body) : route;
    const { status = 200, payload = {} } = answer || { status: 404, payload: '404 page not found\n' };
    const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
    return { status, ok: status >= 200 && status < 300, text: async () => text };
  };
  return seen;
}

let said;
// What the live region says once its short delay has passed.
const lastSaid = async () => {
  await new Promise((r) => setTimeout(r, 80));
  return spaced(said.at(-1) ?? '');
};
beforeEach(() => {
  setLocale('zh');
  resetConnect();
  said = [];
  const live = {
    set textContent(v) {
      if (v) said.push(v);
    },
    get textContent() {
      return said.at(-1) ?? '';
    },
  };
  globalThis.window = { VELLOR: { session: 's', fixture: true } };
  globalThis.document = { getElementById: (id) => (id === 'announcement' ? live : null), querySelector: () => null, querySelectorAll: () => [], activeElement: null };
  globalThis.CSS = { escape: (s) => s };
  Object.assign(state, { phase: 'app', screen: 'connect', snap: snapshot(), problem: null, stale: undefined });
});

afterEach(() => {
  globalThis.fetch = realFetch;
  hooks.connect = realConnect;
  delete globalThis.window;
  delete globalThis.CSS;
  globalThis.document = { getElementById: () => null, querySelector: () => null, activeElement: null };
});

describe('the Magpie Image block', () => {
  test('says what draws and where, state by state', () => {
    const five = ['claude', 'codex', 'opencode', 'grok', 'crush'].map((id) => row(id, id === 'codex' ? 'already' : 'configured'));
    const cases = [
      { name: 'still checking', snap: { partial: true }, title: t('tools.drawCheckingTitle'), where: t('common.checking') },
      { name: 'nothing set', snap: {}, title: t('tools.drawUnset'), where: t('tools.drawWhereEmpty') },
      {
        name: 'set in Magpie by the user',
        snap: { magpie_image: { model: 'mine/flux', first: [] } },
        title: t('tools.drawExternalUsing', { model: 'mine/flux' }),
        where: t('tools.drawWhereEmpty'),
      },
      { name: 'set, but in no tool', snap: { magpie_image: drawing({ tools: [] }) }, title: t('tools.drawUsing', { model: 'gpt-image-1' }), where: t('tools.drawWhereNone') },
      {
        name: 'set, in two tools',
        snap: { magpie_image: drawing({ tools: [row('claude', 'configured'), row('codex', 'already')] }) },
        title: t('tools.drawUsing', { model: 'gpt-image-1' }),
        where: t('tools.drawWhereShort', { names: 'Claude Code、Codex' }),
      },
      {
        name: 'set, in five tools',
        snap: { magpie_image: drawing({ tools: five }) },
        title: t('tools.drawUsing', { model: 'gpt-image-1' }),
        where: t('tools.drawWhereMany', { names: 'Claude Code、Codex', count: 5 }),
      },
    ];
    for (const c of cases) {
      state.snap = snapshot(c.snap);
      const html = drawResults();
      assert.ok(has(html, c.title), `${c.name}: ${text(html)}`);
      assert.ok(has(html, c.where), `${c.name}: ${text(html)}`);
      assert.ok(has(html, t('tools.drawOnlyOne')), c.name);
      const drawingNow = !!c.snap.magpie_image?.group_id;
      assert.equal(html.includes('data-action="draw-sketch"'), drawingNow, `${c.name}: test picture only while a group draws`);
      assert.equal(html.includes('data-action="draw-undo"'), drawingNow, `${c.name}: undo only while a group draws`);
      assert.ok(html.includes(`Magpie Image${drawingNow ? ' · GPT 官方' : ''}</h3>`), c.name);
    }
    // Four marks, then the count of the rest; none at all shows Magpie Image's own.
    state.snap = snapshot({ magpie_image: drawing({ tools: five }) });
    const html = drawResults();
    assert.equal((html.match(/class="draw-logo"/g) || []).length, 4);
    assert.ok(html.includes('<span class="draw-more">+1</span>'));
    state.snap = snapshot();
    assert.ok(drawResults().includes('logo-framed'));
    // Without a group that can draw there is no block.
    state.snap = snapshot({ groups: [claude] });
    assert.equal(drawResults(), '');
  });

  test('the last draw of the group that draws shows its rows; problems and the note by their kind', () => {
    state.snap = snapshot({ magpie_image: drawing() });
    cs.last.draw = 3;
    cs.results.draw[3] = {
      conn: {
        model: REF,
        results: [
          row('claude', 'configured', { app: 'running' }),
          row('codex', 'failed', { detail: 'codex cannot use MCP servers' }),
          row('magpie-note', 'noted', { detail: 'Claude Code 读不到…', unread: ['claude'] }),
        ],
      },
      error: null,
    };
    let html = drawResults();
    assert.ok(has(html, t('tools.drawWhereShort', { names: 'Claude Code' })), text(html));
    assert.ok(has(html, t('tools.drawToolMissed', { name: 'Codex', detail: 'codex cannot use MCP servers' })), text(html));
    assert.ok(has(html, t('tools.drawNoteUnread', { names: 'Claude Code' })), text(html));
    assert.ok(html.includes('data-action="restart-tool" data-tool="claude"'), 'its desktop app runs');
    assert.ok(has(html, t('tools.drawRestartBtn', { name: 'Claude Code' })));

    // In English the program's own words give way to the page's.
    setLocale('en');
    cs.results.draw[3].conn.results = [row('magpie-agents', 'manual', { detail: '没有检测到能装 Magpie Image 的编程工具' }), row('magpie-note', 'failed', { detail: '读不到 Magpie 的共享说明：x' })];
    html = drawResults();
    assert.ok(has(html, t('tools.drawNoTools')), text(html));
    assert.ok(has(html, t('tools.drawNoteNotWritten')), text(html));
    assert.ok(!text(html).includes('没有检测到'));
    setLocale('zh');
    html = drawResults();
    assert.ok(has(html, '没有检测到能装 Magpie Image 的编程工具'), 'Chinese shows the program’s words');
    assert.ok(has(html, t('tools.drawNoteFailed', { detail: '读不到 Magpie 的共享说明：x' })));

    // Another group's last draw: the snapshot's kept rows.
    cs.last.draw = 6;
    cs.results.draw[6] = { conn: { results: [row('opencode', 'configured')] }, error: null };
    assert.ok(has(drawResults(), t('tools.drawWhereShort', { names: 'Claude Code' })));
  });

  test('a failed draw says why by its code; an undo says what it did', () => {
    setLocale('en');
    cs.last.draw = 6;
    cs.results.draw[6] = { conn: { key_created: true, stage: 'loading_models' }, error: new BridgeError('no_image_model', '这个分组没有列出生图模型'), missing: false };
    let html = drawResults();
    assert.ok(text(html).includes(`${t('err.no_image_model')}${t('connect.keyReusedNote')}`), text(html));
    assert.ok(text(html).includes('Grok'));

    cs.results.draw[6] = { conn: { stage: 'undone' }, error: null };
    html = drawResults();
    assert.ok(has(html, t('tools.drawUndone')), text(html));
    // Undone while Magpie still has a model of the user's own: nothing claims it is back.
    state.snap = snapshot({ magpie_image: { model: 'mine/flux' } });
    assert.ok(!has(drawResults(), t('tools.drawUndone')));

    cs.busy = { groupId: 3, kind: 'draw', undo: true };
    state.snap = snapshot({ magpie_image: drawing() });
    html = drawResults();
    assert.ok(has(html, t('tools.undoBusy')), text(html));
    assert.ok(html.includes('data-action="draw-undo" data-group="3"'));
    assert.match(html, /data-action="draw-undo"[^>]*aria-disabled="true" aria-busy="true"/);
    assert.match(html, /class="btn btn-small draw-picker"[^>]* disabled>/, 'no other model while one is being set');
  });

  test('the test picture’s button: its price, a short balance, and while it draws', () => {
    state.snap = snapshot({ magpie_image: drawing({ price: 0.01234 }) });
    assert.equal(picturePrice(), '¥0.012');
    let html = drawResults();
    assert.ok(has(html, t('tools.sketchBtn') + t('tools.sketchPricePart', { price: '¥0.012' })), text(html));
    assert.ok(html.includes(`title="${t('tools.sketchTitle')}${t('tools.sketchTitlePrice', { price: '¥0.012' })}"`));
    assert.doesNotMatch(html, /data-action="draw-sketch"[^>]*aria-disabled/);

    // A balance in dollars below one picture's yuan at the top-up rate.
    const cases = [
      { balance: 0.02, topUp: 2, short: true },
      { balance: 0.03, topUp: 2, short: false },
      { balance: 0.001, topUp: 0, short: false },
    ];
    for (const c of cases) {
      state.snap = snapshot({ user: { id: 7, balance: c.balance }, pricing: { top_up: c.topUp, usd_cny: 7 }, magpie_image: drawing({ price: 0.012 }) });
      assert.equal(sketchShort(), c.short, JSON.stringify(c));
    }
    state.snap = snapshot({ user: { id: 7, balance: 0.001 }, magpie_image: drawing() });
    html = drawResults();
    assert.match(html, /data-action="draw-sketch" title="[^"]*"[^>]*aria-disabled="true"/);
    assert.ok(html.includes(`title="${t('tools.sketchLowBalance')}"`));
    assert.ok(has(html, t('tools.sketchLowBalanceNote')));

    state.snap = snapshot({ magpie_image: drawing({ price: undefined }) });
    cs.sketch = { busy: true };
    html = drawResults();
    assert.ok(has(html, t('tools.sketchBusy')));
    assert.ok(has(html, t('tools.sketchDrawingNote')));
    cs.sketch = { model: 'vellor-u7-g3-k9/gpt-image-2', image: 'data:image/png;base64,iVBORw0KGgo=' };
    html = drawResults();
    assert.ok(html.includes(`alt="${t('tools.sketchAlt')}"`));
    assert.ok(has(html, t('tools.sketchCaption', { model: 'gpt-image-2', other: t('tools.sketchFallbackNote') })), text(html));
  });

  test('the image-model menu: a labelled group per channel, the one drawing checked', () => {
    state.snap = snapshot({ magpie_image: drawing() });
    const menu = { innerHTML: '' };
    assert.deepEqual(fillModelMenu(menu), { headings: 2, items: 3 });
    const items = [...menu.innerHTML.matchAll(/aria-checked="(true|false)" data-action="draw-pick" data-group="(\d+)" data-model="([^"]*)"/g)].map((m) => [m[1], m[2], m[3]]);
    assert.deepEqual(items, [
      ['true', '3', 'gpt-image-1'],
      ['false', '3', 'gpt-image-2'],
      ['false', '6', ''],
    ]);
    assert.ok(menu.innerHTML.includes(`>${t('tools.drawDefaultModel')}</span>`), 'a group listing none offers its default');
    assert.ok(menu.innerHTML.includes('aria-labelledby="model-menu-g6"'));
    // The picker's own label follows the model drawn with.
    assert.match(drawResults(), /<span class="draw-picker-label">gpt-image-1<\/span>/);
    state.snap = snapshot();
    assert.match(drawResults(), new RegExp(`<span class="draw-picker-label">${t('tools.drawPickPlaceholder')}</span>`));
  });
});

describe('test picture, undo and picking', () => {
  test('the test picture is kept and said, or its failure in the page language', async () => {
    state.snap = snapshot({ magpie_image: drawing() });
    const seen = bridge({ '/local/sketch': { payload: { data: { model: REF, image: 'data:image/png;base64,iVBORw0KGgo=' } } } });
    const run = toolActions['draw-sketch']();
    assert.deepEqual(cs.sketch, { busy: true });
    toolActions['draw-sketch']();
    await run;
    await settle();
    assert.deepEqual(
      seen.map((c) => c.path),
      ['/local/sketch'],
      'a second press while it draws sends nothing',
    );
    assert.deepEqual(seen[0].body, {});
    assert.deepEqual(cs.sketch, { model: REF, image: 'data:image/png;base64,iVBORw0KGgo=' });
    assert.equal(await lastSaid(), spaced(t('tools.saySketchDone') + t('tools.saySketchModelPart', { model: 'gpt-image-1' })));

    setLocale('ru');
    bridge({ '/local/sketch': { status: 400, payload: { error: { code: 'sketch_failed', message: '没有画出来：no image model is set' } } } });
    await toolActions['draw-sketch']();
    // Magpie's reason says by itself that nothing was drawn.
    assert.equal(await lastSaid(), spaced(t('err.sketch_failed')));
    assert.ok(has(drawResults(), t('err.sketch_failed')));
    // Magpie's own reason is quoted; a picture that did not come says so alone too.
    bridge({ '/local/sketch': { status: 400, payload: { error: { code: 'sketch_failed', message: '没有画出来：quota exceeded', detail: 'quota exceeded' } } } });
    await toolActions['draw-sketch']();
    assert.equal(await lastSaid(), spaced(t('err.sketchFailedSaid', { line: 'quota exceeded' })));
    bridge({ '/local/sketch': { status: 400, payload: { error: { code: 'sketch_no_picture', message: 'Magpie 交回来的不是图片' } } } });
    await toolActions['draw-sketch']();
    assert.equal(await lastSaid(), spaced(t('err.sketchNoPicture')));
    // A Magpie that does not run is said by its code, and what to do.
    bridge({ '/local/sketch': { status: 400, payload: { error: { code: 'magpie_not_running', message: 'Magpie 没有运行' } } } });
    await toolActions['draw-sketch']();
    assert.equal(await lastSaid(), spaced(t('tools.saySketchFailed', { error: t('err.magpie_not_running') })), 'a known cause says what to do');
    // Anything else is put in the sentence.
    bridge({ '/local/sketch': { status: 408, payload: { error: { code: 'interrupted', message: '操作已中断，请按原请求重试或检查结果' } } } });
    await toolActions['draw-sketch']();
    assert.equal(await lastSaid(), spaced(t('tools.saySketchFailed', { error: t('err.interrupted') })));
    assert.ok(has(drawResults(), t('tools.sketchError', { error: t('err.interrupted') })));
  });

  test('undo posts for the group, keeps the outcome and says it; a failure says why', async () => {
    state.snap = snapshot({ magpie_image: drawing() });
    const after = snapshot();
    const seen = bridge({
      '/local/draw': { payload: { data: { stage: 'undone', results: [], models: [] } } },
      '/local/state': { payload: { data: after } },
    });
    const el = { dataset: { group: '3' } };
    const run = toolActions['draw-undo'](el);
    assert.deepEqual(cs.busy, { groupId: 3, kind: 'draw', undo: true });
    toolActions['draw-undo'](el);
    await run;
    await settle();
    assert.deepEqual(seen.filter((c) => c.path === '/local/draw').map((c) => c.body), [{ action: 'undo', group_id: 3 }]);
    assert.equal(cs.busy, null);
    assert.equal(cs.last.draw, 3);
    assert.equal(cs.results.draw[3].conn.stage, 'undone');
    assert.equal(await lastSaid(), spaced(t('tools.sayUndoDone')));
    assert.ok(has(drawResults(), t('tools.drawUndone')));

    setLocale('en');
    state.snap = snapshot({ magpie_image: drawing() });
    bridge({
      '/local/draw': { status: 400, payload: { error: { code: 'not_drawing', message: 'Magpie Image 现在不是用Velloran的这个分组生图' }, data: { stage: 'checking' } } },
      '/local/state': { payload: { data: snapshot({ magpie_image: drawing() }) } },
    });
    await toolActions['draw-undo'](el);
    await settle();
    assert.equal(await lastSaid(), spaced(t('tools.sayUndoFailed', { error: t('err.not_drawing') })));
    assert.ok(text(drawResults()).includes(spaced(t('err.not_drawing'))));
  });

  test('choosing a model draws with it without asking to replace', async () => {
    const asked = [];
    hooks.connect = async (...args) => {
      asked.push(args);
      return true;
    };
    await toolActions['draw-pick']({ dataset: { group: '6', model: '' } });
    await toolActions['draw-pick']({ dataset: { group: '3', model: 'gpt-image-2' } });
    assert.deepEqual(asked, [
      [6, 'draw', '', true, {}],
      [3, 'draw', 'gpt-image-2', true, {}],
    ]);
  });
});
