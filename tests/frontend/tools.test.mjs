// The coding-tool rows of "this computer's tools" without a browser: which line and
// buttons each tool gets, in order; the subscription-first switch; and the changes
// against a fake bridge (what they send, that a busy tool cannot be changed twice,
// how a failure is worded by its code, and what restore and restart leave behind).
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { state } from '../../frontend/shell.js';
import { setLocale, t } from '../../frontend/i18n.js';
import { cs, resetConnect } from '../../frontend/connect-state.js';
import { toolLine, codingRows, localTools, toolError, toolActions, preferDialog, magpieRow, rowDetail } from '../../frontend/tools.js';
import { BridgeError, esc } from '../../frontend/base.js';
import { settle } from './page-env.mjs';

const realFetch = globalThis.fetch;
const spaced = (text) => String(text).replace(/\u00a0/g, ' ');

// A fake bridge answering by path; `hold` keeps /local/tool answers back until
// released, so a test can look at the page while a change runs.
function bridge(routes) {
  const seen = [];
  const held = [];
  globalThis.fetch = async (path, init) => {
    const body = init?.body ? JSON.parse(init.body) : undefined;
    seen.push({ path, body });
    const route = routes[path.split('?')[0]];
    const answer = typeof route === 'function' ? await route(body, held) : route;
    const { status = 200, payload = {} } = answer || { status: 404, payload: '404 page not found\n' };
    const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
    return { status, ok: status >= 200 && status < 300, text: async () => text };
  };
  return seen;
}

// Just enough of a document: the toast line, the live region and the dialog.
function fakeDocument() {
  const toasts = [];
  const said = [];
  const part = () => ({ innerHTML: '', hidden: false, setAttribute() {}, focus() {} });
  const parts = { '.dialog-extra': part(), '.dialog-close': part(), '.dialog-body': part(), '.dialog-bar': part() };
  const dialog = {
    open: false,
    showModal() {
      this.open = true;
    },
    close() {
      this.open = false;
    },
    querySelector: (sel) => parts[sel] || null,
    classList: { add() {}, remove() {} },
  };
  const title = { textContent: '', focus() {} };
  const toast = {
    hidden: true,
    classList: { add() {}, remove() {} },
    set textContent(v) {
      toasts.push(v);
    },
    get textContent() {
      return toasts.at(-1) ?? '';
    },
  };
  const live = {
    set textContent(v) {
      if (v) said.push(v);
    },
    get textContent() {
      return said.at(-1) ?? '';
    },
  };
  const ids = { toast, announcement: live, dialog, 'dialog-title': title };
  return {
    doc: {
      getElementById: (id) => ids[id] || null,
      querySelector: () => null,
      querySelectorAll: () => [],
      activeElement: null,
      visibilityState: 'visible',
      addEventListener: () => {},
    },
    toasts,
    said,
    dialog,
    title,
    body: parts['.dialog-body'],
    bar: parts['.dialog-bar'],
  };
}

const codex = (extra = {}) => ({ id: 'codex', name: 'Codex', status: 'none', family: 'gpt', model: 'gpt-5', command: 'codex', offer: 'vellor-u7-g3-k9/gpt-5', ...extra });
const claudeCode = (extra = {}) => ({ id: 'claude', name: 'Claude Code', status: 'other', family: 'claude', model: 'claude/claude-opus-4-1', command: 'claude', offer: 'vellor-u7-g1-k8/claude-sonnet-4-5', ...extra });
const desktop = (extra = {}) => ({ id: 'claude-desktop', name: 'Claude Desktop · Code', status: 'none', family: 'claude', offer: 'vellor-u7-g1-k8/claude-sonnet-4-5', ...extra });

function snapshot(extra = {}) {
  return {
    signed_in: true,
    user: { id: 7, balance: 20 },
    groups: [{ id: 1, name: 'Claude 官方', platform: 'anthropic', import_targets: ['work'] }],
    keys: [],
    image_links: [],
    engine: { installed: true, ready: true, version: '0.1.1300' },
    cherry: { installed: false },
    tools: [claudeCode(), codex()],
    signins: { claude: 'claude', codex: 'codex' },
    prefer: [
      { tool: 'claude', on: false, group_id: 1, group_name: 'Claude 官方', model: 'claude-opus-4-1' },
      { tool: 'codex', on: false, group_id: 3, group_name: 'GPT 官方', model: 'gpt-5' },
    ],
    ...extra,
  };
}

// The last work outcome, with these tool rows.
function lastWork(rows) {
  cs.results.work[1] = { conn: { imported: true, models_ready: true, results: rows }, error: null, missing: false, single: false, seen: true };
  cs.last.work = 1;
}

let env;
beforeEach(() => {
  setLocale('zh');
  resetConnect();
  env = fakeDocument();
  globalThis.window = { VELLOR: { session: 's', fixture: true } };
  globalThis.document = env.doc;
  globalThis.CSS = { escape: (s) => s };
  Object.assign(state, { phase: 'app', screen: 'connect', snap: snapshot(), problem: null, stale: undefined });
});

afterEach(() => {
  globalThis.fetch = realFetch;
  delete globalThis.window;
  delete globalThis.CSS;
  // The toast and the live region empty themselves on timers that outlive a test.
  globalThis.document = { getElementById: () => null, querySelector: () => null, activeElement: null };
});

const actionsOf = (line) => [...line.actions.matchAll(/data-action="([^"]+)"/g)].map((m) => m[1]);

describe('a coding tool row', () => {
  test('is decided in order: a deleted chain, the preference on, a failed wiring, configured, anything else', () => {
    const cases = [
      {
        name: 'preference on, chain deleted',
        tool: codex({ status: 'other', model: 'group/vellor-gpt-first' }),
        pref: { tool: 'codex', on: true, missing: true, group_id: 3, group_name: 'GPT 官方', model: 'gpt-5' },
        dot: 'err',
        words: t('tools.preferMissing'),
        actions: ['restore-tool'],
      },
      {
        name: 'preference on',
        tool: codex({ status: 'other', model: 'group/vellor-gpt-first' }),
        pref: { tool: 'codex', on: true, group_id: 3, group_name: 'GPT 官方', model: 'vellor-u7-g3-k9/gpt-5' },
        dot: 'ok',
        words: t('tools.preferStatus', { group: 'GPT 官方', model: 'gpt-5' }),
        actions: ['use-site', 'prefer-off'],
      },
      {
        name: 'the last wiring failed',
        tool: codex(),
        last: { id: 'codex', status: 'failed', detail: '没能设置 codex：busy' },
        dot: 'err',
        words: t('tools.failedConnect', { detail: '没能设置 codex：busy' }),
        actions: ['use-site', 'agents'],
      },
      {
        name: 'configured in a terminal',
        tool: codex({ status: 'configured', model: 'vellor-u7-g3-k9/gpt-5' }),
        last: { id: 'codex', status: 'configured', model: 'vellor-u7-g3-k9/gpt-5' },
        dot: 'ok',
        words: t('tools.usingModel', { model: 'gpt-5' }) + t('tools.afterCliRestart', { cmd: 'codex' }),
        actions: ['restore-tool', 'prefer-ask'],
      },
      {
        name: 'configured with its desktop app running',
        tool: codex({ status: 'configured', model: 'vellor-u7-g3-k9/gpt-5' }),
        last: { id: 'codex', status: 'configured', app: 'running' },
        dot: 'ok',
        words: t('tools.usingModel', { model: 'gpt-5' }) + t('tools.afterDesktopRunning'),
        actions: ['restart-tool', 'restore-tool', 'prefer-ask'],
      },
      {
        name: 'Claude Desktop configured and running',
        tool: desktop({ status: 'configured', model: 'vellor-u7-g1-k8/claude-sonnet-4-5', app: 'running' }),
        dot: 'ok',
        words: t('tools.usingModel', { model: 'claude-sonnet-4-5' }) + t('tools.claudeDesktopNote'),
        actions: ['restart-tool', 'use-site', 'restore-tool'],
      },
      {
        name: 'skipped for want of a channel',
        tool: codex({ model: '' }),
        last: { id: 'codex', status: 'skipped', detail: '还没有 OpenAI 的专线，没换' },
        dot: '',
        words: `${t('tools.usesNotConnected')} · ${t('tools.skippedNoChannel', { vendor: 'OpenAI' })}`,
        actions: ['use-site', 'prefer-ask'],
      },
    ];
    for (const c of cases) {
      state.snap = snapshot({ tools: [c.tool], prefer: [c.pref || { tool: c.tool.id, on: false, group_id: 3, group_name: 'GPT 官方', model: 'gpt-5' }] });
      if (c.tool.id === 'claude-desktop') state.snap.prefer = [];
      cs.results.work = {};
      if (c.last) lastWork([c.last]);
      const line = toolLine(c.tool);
      assert.equal(line.dot, c.dot, c.name);
      assert.equal(line.words, c.words, c.name);
      assert.deepEqual(actionsOf(line), c.actions, c.name);
    }
  });

  test('the use-site button: only with a site model, not once configured, always for Claude Desktop', () => {
    assert.deepEqual(actionsOf(toolLine(codex({ offer: '' }))), ['prefer-ask']);
    const configured = toolLine(codex({ status: 'configured', model: 'vellor-u7-g3-k9/gpt-5' }));
    assert.ok(!actionsOf(configured).includes('use-site'));
    state.snap.prefer = [];
    assert.match(toolLine(desktop()).actions, new RegExp(t('tools.claudeDesktopConfig')));
    const again = toolLine(desktop({ status: 'configured', model: 'vellor-u7-g1-k8/claude-sonnet-4-5' }));
    assert.match(again.actions, new RegExp(t('tools.claudeDesktopReconfig')));
    assert.match(again.actions, new RegExp(`title="${t('tools.claudeDesktopConfigTitle')}"`));
    assert.match(toolLine(codex()).actions, new RegExp(`title="${spaced(t('tools.useSiteTitle', { model: 'gpt-5' }))}"`));
  });

  test('the switch is a real switch, and every tool button waits while one change runs', () => {
    const line = toolLine(codex());
    assert.match(line.actions, /role="switch" aria-checked="false" data-action="prefer-ask"/);
    assert.match(line.actions, new RegExp(`title="${spaced(t('tools.preferTitle', { vendor: 'ChatGPT' }))}"`));
    assert.ok(!/aria-disabled/.test(line.actions));

    cs.preferring = { tool: 'codex', action: 'prefer' };
    const busy = toolLine(codex());
    assert.equal(busy.dot, 'warn');
    assert.equal(busy.words, t('tools.stage.prefer'));
    assert.equal(busy.busy, true);
    assert.match(busy.actions, /role="switch"[^>]*aria-disabled="true" aria-busy="true"/);
    // Another tool's buttons are unclickable too, but not marked busy.
    const other = toolLine(claudeCode());
    assert.equal(other.busy, false);
    assert.equal((other.actions.match(/aria-disabled="true"/g) || []).length, 2);
    assert.ok(!/aria-busy/.test(other.actions));
  });

  test('the section lists the tools, or says why it cannot', () => {
    assert.match(codingRows(), /data-tool-row="claude"[\s\S]*data-tool-row="codex"/);
    state.snap = snapshot({ engine: { installed: false } });
    assert.match(codingRows(), new RegExp(t('tools.needMagpieFirst')));
    state.snap = snapshot({ tools_error: 'Magpie ls 失败：boom', tools_detail: 'boom' });
    assert.match(codingRows(), /读不到：Magpie ls 失败：boom/);
    assert.match(codingRows(), /data-action="agents"/);
    // Outside Chinese: Magpie's own line quoted, or a general sentence without one.
    setLocale('en');
    assert.ok(spaced(codingRows()).includes(spaced(t('tools.readFailed', { error: 'boom' }))), codingRows());
    assert.doesNotMatch(codingRows(), /失败/);
    state.snap = snapshot({ tools_error: '操作已取消' });
    assert.ok(spaced(codingRows()).includes(spaced(esc(t('tools.drawAgentsFailed')))), codingRows());
    setLocale('zh');
    state.snap = snapshot({ tools: [] });
    assert.match(spaced(codingRows()), new RegExp(spaced(t('tools.noCodingTools'))));
    lastWork([{ id: 'magpie-agents', status: 'manual', detail: '没有检测到 Claude Code、Codex 等编程工具；装好后点重新接入' }]);
    assert.match(codingRows(), /装好后点重新接入/);
  });

  test('the notes: tools already on the site, and both buttons side by side', () => {
    state.snap = snapshot({ tools: [codex({ status: 'configured', model: 'vellor-u7-g3-k9/gpt-5' }), claudeCode()] });
    const html = spaced(localTools());
    assert.ok(html.includes(spaced(t('tools.onNote', { list: 'Codex' }))), html);
    assert.ok(html.includes(spaced(t('tools.bothNote'))), 'Claude Code has both the site button and the switch');
    state.snap = snapshot({ tools: [codex({ offer: '' })], prefer: [] });
    assert.ok(!localTools().includes('class="tools-note"'));
  });
});

describe('a row of the last connect', () => {
  test('says the program\'s own sentences by their reason, and quotes Magpie\'s words', () => {
    const cases = [
      ['en', { id: 'magpie-agents', status: 'manual', reason: 'no_tool_detected', detail: '没有检测到 Claude Code、Codex 等编程工具；装好后点重新接入' }, 'No coding tools such as Claude Code or Codex found. Install one, then click refresh at the top right'],
      ['en', { id: 'claude', status: 'skipped', reason: 'no_line', family: 'claude', detail: '还没有 Claude 的专线，没换' }, 'no Claude channel yet, so not switched'],
      ['ru', { id: 'opencode', status: 'failed', reason: 'nothing_suits', detail: 'Velloran的模型里没有适合它的' }, 'ни одна модель Velloran ему не подходит'],
      ['en', { id: 'magpie-agents', status: 'failed', reason: 'tools_unreadable', detail: '读不到 Magpie 检测到的工具：Magpie ls 失败' }, 'Couldn’t read the tools Magpie found. Check Magpie’s tools page, then connect again.'],
      // Chinese keeps the program's words; Magpie's own line is quoted in every language.
      ['zh', { id: 'claude', status: 'skipped', reason: 'no_line', family: 'claude', detail: '还没有 Claude 的专线，没换' }, '还没有 Claude 的专线，没换'],
      ['en', { id: 'claude', status: 'failed', detail: 'settings.json is locked' }, 'settings.json is locked'],
      ['en', { id: 'claude', status: 'failed', reason: 'toString', detail: 'settings.json is locked' }, 'settings.json is locked'],
    ];
    for (const [lang, r, shown] of cases) {
      setLocale(lang);
      assert.equal(spaced(rowDetail(r)), shown, `${lang} ${r.reason}`);
    }
  });

  test('the row about all tools is worded by its reason too', () => {
    setLocale('en');
    state.snap = snapshot({ tools: [] });
    lastWork([{ id: 'magpie-agents', name: '本机工具', status: 'manual', reason: 'no_tool_detected', detail: '没有检测到 Claude Code、Codex 等编程工具；装好后点重新接入' }]);
    assert.doesNotMatch(codingRows(), /没有检测到/);
    state.snap = snapshot();
    lastWork([{ id: 'magpie-agents', name: '本机工具', status: 'failed', reason: 'nothing_served', detail: 'Magpie 网关还没有列出Velloran的模型' }]);
    assert.ok(spaced(codingRows()).includes(spaced(esc(t('tools.row.nothingServed')))), codingRows());
  });
});

describe('the Magpie row', () => {
  test('says why Magpie cannot be used in the page language and offers to check again', () => {
    const taken = { installed: true, version: '0.1.1300', error: 'Magpie 的网关端口被其他程序占用', reason: 'port_taken' };
    for (const lang of ['zh', 'en', 'ru']) {
      setLocale(lang);
      state.snap = snapshot({ engine: taken });
      const html = spaced(magpieRow());
      assert.ok(html.includes(spaced(esc(t('connect.magpieProblem.portTaken')))), `${lang}: ${html}`);
      assert.match(html, /data-action="refresh"/);
      if (lang !== 'zh') assert.doesNotMatch(html, /占用/);
    }
    setLocale('en');
    state.snap = snapshot({ engine: { installed: true, running: true, ready: true, version: '0.1.1300' } });
    assert.match(magpieRow(), new RegExp(t('tools.magpieRunning')));
    assert.doesNotMatch(magpieRow(), /data-action="refresh"/);
  });
});

describe('changing a tool', () => {
  test('one change at a time: busy while it runs, then the snapshot again and a word for the reader', async () => {
    let release;
    const seen = bridge({
      '/local/tool': () => new Promise((r) => (release = () => r({ payload: { data: { done: true } } }))),
      '/local/state': { payload: { data: snapshot() } },
      '/local/install': { payload: { data: {} } },
    });
    toolActions['use-site']({ dataset: { tool: 'codex' } });
    await settle();
    assert.deepEqual(cs.preferring, { tool: 'codex', action: 'use' });
    // A second press of any tool button while it runs sends nothing.
    toolActions['use-site']({ dataset: { tool: 'codex' } });
    toolActions['prefer-off']({ dataset: { tool: 'claude' } });
    toolActions['restore-tool']({ dataset: { tool: 'claude' } });
    preferDialog('claude');
    assert.equal(env.dialog.open, false);
    await settle();
    assert.equal(seen.filter((r) => r.path === '/local/tool').length, 1);
    release();
    await settle();
    await new Promise((r) => setTimeout(r, 80));
    assert.equal(cs.preferring, null);
    assert.deepEqual(seen.find((r) => r.path === '/local/tool').body, { action: 'use', id: 'codex' });
    assert.ok(seen.some((r) => r.path === '/local/state'), 'the snapshot is read again');
    assert.equal(spaced(env.said.at(-1)), spaced(t('tools.sayUseSiteDone', { name: 'Codex', model: 'gpt-5', after: t('tools.sayUseSiteAfterCodex') })));
    assert.deepEqual(env.toasts, []);
  });

  test('a failure becomes a toast worded by its code, in the page language', async () => {
    for (const [lang, want] of [
      ['zh', 'Codex 没能改用 Velloran：还没有 OpenAI 的专线导入 Magpie，不能换成Velloran'],
      ['en', 'Couldn’t switch Codex to Velloran: No OpenAI channel from Velloran is in Magpie yet. Connect one to Magpie, then try again.'],
    ]) {
      setLocale(lang);
      env.toasts.length = 0;
      bridge({
        '/local/tool': { status: 400, payload: { error: { code: 'no_pairing', message: '还没有 OpenAI 的专线导入 Magpie，不能换成Velloran' }, data: { done: false } } },
        '/local/state': { payload: { data: snapshot() } },
        '/local/install': { payload: { data: {} } },
      });
      toolActions['use-site']({ dataset: { tool: 'codex' } });
      await settle();
      assert.equal(spaced(env.toasts.at(-1)), spaced(want), lang);
      assert.equal(cs.preferring, null);
    }
  });

  test('failure texts by code and action', () => {
    setLocale('en');
    const e = (code, said = '中文的原话') => new BridgeError(code, said);
    const cases = [
      [e('tool_missing'), 'prefer', 'codex', t('tools.errToolMissing')],
      [e('no_subscription'), 'prefer', 'codex', t('tools.errNoSubscription', { vendor: 'ChatGPT' })],
      [e('no_subscription'), 'prefer', 'claude', t('tools.errNoSubscription', { vendor: 'Claude' })],
      [e('no_pairing'), 'prefer', 'claude', t('tools.errNoPairing', { hint: 'claude-max / claude-pro' })],
      [e('no_pairing'), 'prefer', 'codex', t('tools.errNoPairing', { hint: 'openai-pro' })],
      [e('no_pairing'), 'use', 'codex', t('tools.errNoOffer', { vendor: 'OpenAI' })],
      [e('no_pairing'), 'use', 'opencode', t('tools.errNoOfferAny')],
      [e('magpie_outdated'), 'prefer', 'codex', t('tools.errOutdated')],
      [e('journal_unavailable'), 'restore', 'codex', t('err.journal_unavailable')],
      [e('operation_failed', '没能设置 codex：busy'), 'use', 'codex', t('err.notTranslated', { message: '没能设置 codex：busy' })],
    ];
    for (const [err, action, id, want] of cases) assert.equal(toolError(err, action, id), want, `${err.code} ${action} ${id}`);
    setLocale('zh');
    assert.equal(toolError(e('no_pairing', '服务的原话'), 'use', 'codex'), '服务的原话', 'Chinese shows the service’s own words');
  });

  test('turning the preference on asks first, with what it does and its limits', async () => {
    state.snap = snapshot();
    toolActions['prefer-ask']({ dataset: { tool: 'claude' } });
    assert.equal(env.dialog.open, true);
    assert.equal(env.title.textContent, t('tools.preferDialogTitle', { name: 'Claude Code' }));
    const lead = t('tools.preferDialogLead', { vendor: 'Claude', group: 'Claude 官方', model: 'claude-opus-4-1', after: t('tools.preferAfterClaude') });
    assert.ok(spaced(env.body.innerHTML).includes(spaced(lead)), env.body.innerHTML);
    assert.equal((env.body.innerHTML.match(/<li>/g) || []).length, 6);
    assert.ok(env.body.innerHTML.includes(t('tools.preferLimit2', { detail: t('tools.preferLimit2Claude') })));
    assert.match(env.bar.innerHTML, /data-action="prefer-on" data-tool="claude"/);

    const seen = bridge({
      '/local/tool': { payload: { data: { done: true } } },
      '/local/state': { payload: { data: snapshot() } },
      '/local/install': { payload: { data: {} } },
    });
    toolActions['prefer-on']({ dataset: { tool: 'claude' } });
    await settle();
    await new Promise((r) => setTimeout(r, 80));
    assert.equal(env.dialog.open, false);
    assert.deepEqual(seen.find((r) => r.path === '/local/tool').body, { action: 'prefer', id: 'claude' });
    assert.equal(spaced(env.said.at(-1)), spaced(t('tools.sayPreferOn', { name: 'Claude Code' })));

    // Off needs no question.
    toolActions['prefer-off']({ dataset: { tool: 'claude' } });
    await settle();
    assert.deepEqual(seen.filter((r) => r.path === '/local/tool').at(-1).body, { action: 'unprefer', id: 'claude' });
  });

  test('restore marks the tool restored in the last outcome; restart marks its app restarted', async () => {
    lastWork([{ id: 'codex', status: 'configured', app: 'running' }]);
    const seen = bridge({
      '/local/tool': { payload: { data: { done: true } } },
      '/local/state': { payload: { data: snapshot() } },
      '/local/install': { payload: { data: {} } },
    });
    toolActions['restart-tool']({ dataset: { tool: 'codex' } });
    assert.equal(env.title.textContent, t('tools.restartDialogTitle', { name: 'Codex' }));
    const confirm = { dataset: { tool: 'codex' }, innerHTML: '', attrs: {}, setAttribute(k, v) {
      this.attrs[k] = v;
    } };
    const running = toolActions['restart-confirmed'](confirm);
    assert.equal(confirm.attrs['aria-disabled'], 'true', 'the confirm button cannot be pressed twice');
    assert.ok(confirm.innerHTML.includes(t('tools.restartingBtn')));
    await running;
    assert.equal(cs.results.work[1].conn.results[0].app, 'restarted');
    assert.equal(env.dialog.open, false);

    toolActions['restore-tool']({ dataset: { tool: 'codex' } });
    await settle();
    await new Promise((r) => setTimeout(r, 80));
    assert.equal(cs.results.work[1].conn.results[0].status, 'restored');
    assert.deepEqual(seen.filter((r) => r.path === '/local/tool').map((r) => r.body), [
      { action: 'restart', id: 'codex' },
      { action: 'restore', id: 'codex' },
    ]);
    assert.equal(spaced(env.said.at(-1)), spaced(t('tools.sayRestored', { name: 'Codex' })));

    // A failed restore says so and leaves the outcome as it was.
    lastWork([{ id: 'codex', status: 'configured' }]);
    bridge({
      '/local/tool': { status: 400, payload: { error: { code: 'operation_failed', message: '没能还原：busy' } } },
      '/local/state': { payload: { data: snapshot() } },
      '/local/install': { payload: { data: {} } },
    });
    toolActions['restore-tool']({ dataset: { tool: 'codex' } });
    await settle();
    assert.equal(cs.results.work[1].conn.results[0].status, 'configured');
    assert.equal(env.toasts.at(-1), 'Codex 没能还原：没能还原：busy');

    // A session that ended during a restart brings the sign-in back, not a toast.
    lastWork([{ id: 'codex', status: 'configured', app: 'running' }]);
    const ended = bridge({
      '/local/tool': { status: 401, payload: { error: { code: 'login_required', message: '请先登录' } } },
      '/local/state': { payload: { data: { signed_in: false } } },
    });
    const toasts = env.toasts.length;
    toolActions['restart-tool']({ dataset: { tool: 'codex' } });
    await toolActions['restart-confirmed'](confirm);
    assert.equal(env.toasts.length, toasts, 'no toast for an ended session');
    assert.ok(ended.some((r) => r.path === '/local/state'), 'the snapshot is read again');
    assert.equal(cs.results.work[1].conn.results[0].app, 'running');
  });
});
