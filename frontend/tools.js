// The section "this computer's tools" under the connect page's rows: Magpie itself,
// each coding tool Magpie found with what it uses now and the buttons that change it
// (the site's model, subscription first, restore, a desktop app restarted), and
// Cherry Studio with the state of the hand-offs; plus what a coding tool uses now,
// which the connect-all plan names.
import { call, esc, icon, logo } from './base.js';
import { t, getLocale, fmtList, colonSep } from './i18n.js';
import { refresh, renderInPlace, state, showDialog, closeDialog, showToast, say, openMagpie, balance, hideMenu } from './shell.js';
import {
  cs,
  hooks,
  engine,
  cherry,
  groupsOf,
  groupById,
  opened,
  linkedAt,
  partial,
  snap,
  shortModel,
  imageTool,
  drawsWith,
  groups,
  failText,
  FAMILY_VENDORS,
} from './connect-state.js';
import { installing, installStep, installError, engineProblem, cancelButton, progressOf } from './install.js';
import { showCherryGuide, guideActions } from './cherry-guide.js';

// The first row of this tool in the last work outcome, then in the last draw outcome.
export function wiredTool(id) {
  for (const way of ['work', 'draw']) {
    const res = cs.results[way]?.[cs.last[way]];
    const row = (res?.conn?.results || []).find((r) => r.id === id);
    if (row) return row;
  }
  return null;
}

// The rows of both last outcomes that are about this tool.
function outcomeRows(id) {
  const rows = [];
  for (const way of ['work', 'draw']) {
    const res = cs.results[way]?.[cs.last[way]];
    for (const r of res?.conn?.results || []) if (r.id === id) rows.push(r);
  }
  return rows;
}

const VENDORS = { claude: 'Claude', codex: 'ChatGPT' };
const TOOL_LOGOS = { claude: 'claudecode', 'claude-desktop': 'claudecode', codex: 'codex', opencode: 'opencode', qoder: 'qoder', grok: 'grok', gemini: 'gemini' };

// What a tool uses now, in words; `plain` drops the leading verb (the plan's form).
export function usesNow(tool, plain = false) {
  let text;
  if (tool.status === 'none') {
    text = tool.model ? t('tools.usesOwnSetting', { model: shortModel(tool.model) }) : t('tools.usesNotConnected');
  } else {
    const model = String(tool.model || '');
    const provider = model.includes('/') ? model.slice(0, model.indexOf('/')) : '';
    const signins = snap().signins || {};
    const vendor = Object.keys(signins).find((v) => signins[v] && signins[v] === provider);
    if (vendor) text = t('tools.usesSubscription', { vendor: VENDORS[vendor] || vendor, model: shortModel(model) });
    else if (provider === 'group') text = t('tools.usesRoutingGroup', { group: shortModel(model) });
    else text = t('tools.usesOtherProvider', { provider, model: shortModel(model) });
  }
  return plain && text.startsWith('用') ? text.slice(1) : text;
}

// A row of the section; `long` lets its words wrap (a coding tool says more).
function row(logoKind, title, dot, words, actions = '', busy = false, attrs = '', long = false) {
  return (
    `<li class="row tool-row${long ? ' is-long' : ''}"${attrs}${busy ? ' aria-busy="true"' : ''}><span class="row-logo">${logo(logoKind)}</span>` +
    `<span class="row-main"><span class="row-title">${esc(title)}</span>` +
    `<span class="row-sub"><span class="dot${dot ? ` dot-${dot}` : ''}" aria-hidden="true"></span><span class="row-words">${words}</span></span></span>` +
    `${actions ? `<span class="row-end">${actions}</span>` : ''}</li>`
  );
}

const btn = (action, label, extra = '') =>
  `<button type="button" class="btn btn-small" data-action="${action}"${extra}>${esc(label)}</button>`;

export function magpieRow() {
  const e = engine();
  if (installing('magpie')) {
    return row('magpie', 'Magpie', 'warn', esc(installStep(progressOf('magpie'))), cancelButton('magpie'), true);
  }
  if (!e.installed) return row('magpie', 'Magpie', '', esc(t('tools.magpieNotInstalled')));
  const state = e.error ? engineProblem(e) : e.running ? t('tools.magpieRunning') : t('tools.magpieStopped');
  const dot = e.error ? 'err' : e.running ? 'ok' : '';
  const details =
    `<button type="button" class="btn btn-small btn-quiet" data-nav="usage" title="${esc(t('tools.detailsTitle'))}" aria-label="${esc(
      t('tools.detailsAria'),
    )}">${esc(t('tools.detailsBtn'))}</button>`;
  // A problem names "Check again", so the row offers it.
  const action = e.error ? btn('refresh', t('common.rescan')) : details;
  return row('magpie', 'Magpie', dot, esc(`${e.version ? `${e.version} · ` : ''}${state}`), action, false, '', !!e.error);
}

export function cherryRow() {
  const c = cherry();
  if (installing('cherry')) {
    return row('cherry', 'Cherry Studio', 'warn', esc(installStep(progressOf('cherry'))), cancelButton('cherry'), true);
  }
  if (!c.installed) {
    const p = progressOf('cherry');
    const failed = p.state === 'failed';
    const words = failed ? t('tools.cherryInstallFailed', { error: installError(p, 'cherry') }) : t('tools.cherryOptional');
    const action = c.installable
      ? btn('install', failed ? t('common.tryAgain') : t('connect.install.oneClick'), ' data-app="cherry"')
      : btn('cherry-download', t('tools.cherryDownload'));
    return row('cherry', 'Cherry Studio', failed ? 'err' : '', esc(words), action);
  }
  if (c.error) return row('cherry', 'Cherry Studio', 'err', esc(c.error), btn('refresh', t('common.rescan')));
  const handed = groupsOf('image').filter((g) => opened(g) || linkedAt(g));
  const waiting = handed.filter((g) => !linkedAt(g)).length;
  const version = c.version ? `${c.version} · ` : '';
  if (!handed.length) return row('cherry', 'Cherry Studio', '', esc(version + t('tools.cherryNoGroups')));
  if (waiting) {
    const help =
      `<button type="button" class="icon-btn" data-action="cherry-guide" data-step="1" title="${esc(t('tools.cherryHelpLabel'))}" ` +
      `aria-label="${esc(t('tools.cherryHelpLabel'))}">${icon('help', 14)}</button>`;
    return row('cherry', 'Cherry Studio', 'warn', esc(version + t('tools.cherryWaiting', { total: handed.length, waiting })), help);
  }
  return row('cherry', 'Cherry Studio', 'ok', esc(version + t('tools.cherryConnected', { total: handed.length })));
}

// ---------------------------------------------------------------------------
// Coding tools

const tools = () => (Array.isArray(snap().tools) ? snap().tools : []);
export const preferOf = (id) => (Array.isArray(snap().prefer) ? snap().prefer : []).find((p) => p.tool === id) || null;
const toolName = (tl) => tl?.name || tl?.id || '';
const toolById = (id) => tools().find((tl) => tl.id === id) || null;

// The tool rows Magpie Image keeps: the last draw outcome's when it is for the group
// that draws now and has rows, else the snapshot's.
function drawToolRows() {
  const res = cs.results.draw?.[cs.last.draw];
  const current = groups().find((g) => !!drawsWith(g));
  if (current && Number(cs.last.draw) === Number(current.id) && (res?.conn?.results || []).length) return res.conn.results;
  return Array.isArray(imageTool().tools) ? imageTool().tools : [];
}

const canDraw = (id) => drawToolRows().some((r) => r.id === id && (r.status === 'configured' || r.status === 'already'));

// The change running for a tool: { tool, action } while a call is out, else null.
const running = () => cs.preferring || null;
const runningFor = (id) => (running()?.tool === id ? running() : null);

// A tool button: unclickable while any tool change runs, marked busy on its own row.
function toolButton(action, tl, label, { title = '', primary = false, key = action } = {}) {
  const busy = runningFor(tl.id)?.action === key;
  return (
    `<button type="button" class="btn btn-small${primary ? ' btn-primary' : ''}" data-action="${action}" data-tool="${esc(tl.id)}" data-key="${key}"` +
    `${title ? ` title="${esc(title)}"` : ''}${running() ? ' aria-disabled="true"' : ''}${busy ? ' aria-busy="true"' : ''}>` +
    `${busy ? icon('spinner', 12) : ''}${esc(label)}</button>`
  );
}

// Shown when Magpie would give the tool a site model and it is not on one yet; always
// (with a model) for Claude Desktop, whose setup can be done again.
function useSiteButton(tl) {
  if (!tl.offer) return '';
  if (tl.id === 'claude-desktop') {
    const label = tl.status === 'configured' ? t('tools.claudeDesktopReconfig') : t('tools.claudeDesktopConfig');
    return toolButton('use-site', tl, label, { title: t('tools.claudeDesktopConfigTitle'), key: 'use' });
  }
  if (tl.status === 'configured') return '';
  return toolButton('use-site', tl, t('tools.useSiteBtn'), { title: t('tools.useSiteTitle', { model: shortModel(tl.offer) }), key: 'use' });
}

// The subscription-first switch: a real switch, keyboard usable, busy while it moves.
function preferSwitch(tl, pref) {
  if (!pref) return '';
  const on = pref.on === true;
  const mine = runningFor(tl.id);
  const busy = mine && (mine.action === 'prefer' || mine.action === 'unprefer');
  const label = t('tools.preferLabel');
  return (
    `<button type="button" class="pref-switch" role="switch" aria-checked="${on}" data-action="${on ? 'prefer-off' : 'prefer-ask'}" ` +
    `data-tool="${esc(tl.id)}" data-key="switch" title="${esc(t('tools.preferTitle', { vendor: VENDORS[tl.id] || tl.id }))}"` +
    `${running() ? ' aria-disabled="true"' : ''}${busy ? ' aria-busy="true"' : ''}>` +
    `<span class="pref-track" aria-hidden="true"><span class="pref-thumb">${busy ? icon('spinner', 10) : ''}</span></span>` +
    `<span class="pref-label">${esc(label)}</span></button>`
  );
}

const restoreButton = (tl) => toolButton('restore-tool', tl, t('tools.restoreBtn'), { key: 'restore' });
const agentsButton = () => `<button type="button" class="btn btn-small" data-action="agents"${running() ? ' aria-disabled="true"' : ''}>${esc(t('tools.goToMagpie'))}</button>`;

// What a configured tool says after an import switched it: when its new model counts.
function afterSwitch(tl, last) {
  if (!last || last.status !== 'configured') return '';
  if (last.app === 'running') return t('tools.afterDesktopRunning');
  if (last.app === 'restarted') return t('tools.afterDesktopRestarted');
  return tl.command ? t('tools.afterCliRestart', { cmd: tl.command }) : '';
}

// A skipped tool's reason, by its family rather than the program's words.
function skipReason(tl, last) {
  const vendor = FAMILY_VENDORS[tl.family] || tl.family;
  return vendor ? t('tools.skippedNoChannel', { vendor }) : rowDetail(last);
}

const ROW_REASONS = {
  tools_unreadable: 'tools.drawAgentsFailed',
  nothing_served: 'tools.row.nothingServed',
  no_tool_detected: 'tools.noCodingTools',
  nothing_suits: 'tools.row.nothingSuits',
  no_drawing_tool: 'tools.drawNoTools',
};

// What a tool row's detail says in the page's language. Chinese shows the program's
// words as they came; the others say the program's own sentences by the row's reason.
// Magpie's own words (a failed command's line) have no reason and are quoted as they are.
export function rowDetail(r) {
  const detail = r?.detail || '';
  if (getLocale() === 'zh' || !r?.reason) return detail;
  if (r.reason === 'no_line') {
    const vendor = FAMILY_VENDORS[r.family] || r.family;
    return vendor ? t('tools.skippedNoChannel', { vendor }) : detail;
  }
  return Object.hasOwn(ROW_REASONS, r.reason) ? t(ROW_REASONS[r.reason]) : detail;
}

// A row's tool by its name in the page's words: the row about all of them has its own.
export const rowName = (r) => (r.id === 'magpie-agents' ? t('tools.codingTools') : r.name || r.id);

// One coding tool: its line and buttons, decided in order.
export function toolLine(tl) {
  const pref = preferOf(tl.id);
  const last = wiredTool(tl.id);
  const draw = canDraw(tl.id) ? t('tools.canDraw') : '';
  const mine = runningFor(tl.id);
  let dot = '';
  let words;
  let actions;
  if (pref && pref.on && pref.missing) {
    dot = 'err';
    words = t('tools.preferMissing');
    actions = restoreButton(tl);
  } else if (pref && pref.on) {
    dot = 'ok';
    words = t('tools.preferStatus', { group: pref.group_name || '', model: shortModel(pref.model) });
    actions = useSiteButton(tl) + preferSwitch(tl, pref);
  } else if (last && last.status === 'failed') {
    dot = 'err';
    words = t('tools.failedConnect', { detail: rowDetail(last) });
    actions = useSiteButton(tl) + agentsButton();
  } else if (tl.status === 'configured') {
    dot = 'ok';
    words = t('tools.usingModel', { model: shortModel(tl.model) }) + draw + afterSwitch(tl, last);
    if (tl.id === 'claude-desktop') words += t('tools.claudeDesktopNote');
    const restart = last?.app === 'running' || (tl.id === 'claude-desktop' && tl.app === 'running');
    actions =
      (restart ? toolButton('restart-tool', tl, t('tools.restartDesktop'), { key: 'restart' }) : '') +
      (tl.id === 'claude-desktop' ? useSiteButton(tl) : '') +
      restoreButton(tl) +
      preferSwitch(tl, pref);
  } else {
    words = usesNow(tl);
    if (last && last.status === 'skipped' && tl.status === 'none') words += ` · ${skipReason(tl, last)}`;
    words += draw;
    actions = useSiteButton(tl) + preferSwitch(tl, pref);
  }
  // While a change runs, the row says which one.
  if (mine) {
    dot = 'warn';
    words = t(`tools.stage.${mine.action}`);
  }
  return { dot, words, actions, busy: !!mine, both: !!pref && !!useSiteButton(tl) };
}

// A row about the coding tools as a whole: Magpie's list, or its absence.
const toolsRow = (dot, words, actions = '') => row('layers', t('tools.codingTools'), dot, esc(words), actions, false, '', true);

function agentsRow() {
  const res = wiredTool('magpie-agents');
  return res && res.status === 'failed' ? toolsRow('err', rowDetail(res), agentsButton()) : '';
}

// Why Magpie's tool list could not be read. Chinese shows the program's words; the
// others quote Magpie's own line, or say it generally when Magpie said nothing.
function toolsUnread(s) {
  if (getLocale() === 'zh') return t('tools.readFailed', { error: s.tools_error });
  return s.tools_detail ? t('tools.readFailed', { error: s.tools_detail }) : t('tools.drawAgentsFailed');
}

export function codingRows() {
  if (!engine().installed) return toolsRow('', t('tools.needMagpieFirst'));
  const s = snap();
  if (s.tools_error) return toolsRow('err', toolsUnread(s), agentsButton());
  const list = tools();
  if (!list.length) return toolsRow('', rowDetail(wiredTool('magpie-agents')) || t('tools.noCodingTools'), agentsButton());
  const rows = list.map((tl) => {
    const line = toolLine(tl);
    return row(TOOL_LOGOS[tl.id] || 'layers', toolName(tl), line.dot, esc(line.words), line.actions, line.busy, ` data-tool-row="${esc(tl.id)}"`, true);
  });
  return rows.join('') + agentsRow();
}

function toolNotes() {
  if (partial() || !engine().installed) return '';
  const list = tools();
  const on = list.filter((tl) => tl.status === 'configured').map(toolName);
  const notes = [];
  if (on.length) notes.push(t('tools.onNote', { list: fmtList(on) }));
  if (list.some((tl) => toolLine(tl).both)) notes.push(t('tools.bothNote'));
  return notes.map((n) => `<p class="tools-note">${esc(n)}</p>`).join('');
}

export function localTools() {
  let rows;
  if (partial()) {
    const checking = esc(t('common.checking'));
    rows = row('magpie', 'Magpie', 'warn', checking, '', true) + row('layers', t('tools.codingTools'), 'warn', checking, '', true);
  } else {
    rows = magpieRow() + codingRows() + (groupsOf('image').length || cherry().installed ? cherryRow() : '');
  }
  return (
    `<section class="section tools-section" id="local-tools" aria-labelledby="tools-title"><div class="section-head">` +
    `<h2 class="section-title" id="tools-title">${esc(t('tools.sectionTitle'))}</h2></div>` +
    `<ul class="card rows" id="tools-rows">${rows}</ul><div id="tools-notes">${toolNotes()}</div></section>`
  );
}

// Redraws the section in place, keeping the focus on the same control of the same
// tool (a switch that turned on keeps the focus though its action changed).
export function patchLocalTools() {
  const el = typeof document !== 'undefined' ? document.getElementById('tools-rows') : null;
  if (!el) return;
  const a = document.activeElement;
  const inside = a && el.contains(a);
  const key = inside ? { action: a.dataset.action, tool: a.dataset.tool, key: a.dataset.key } : null;
  const fresh = document.createElement('div');
  fresh.innerHTML = localTools();
  const next = fresh.querySelector('#tools-rows');
  if (next && el.innerHTML !== next.innerHTML) el.innerHTML = next.innerHTML;
  const notes = document.getElementById('tools-notes');
  const freshNotes = fresh.querySelector('#tools-notes');
  if (notes && freshNotes && notes.innerHTML !== freshNotes.innerHTML) notes.innerHTML = freshNotes.innerHTML;
  if (!key) return;
  const found =
    (key.tool && key.key && el.querySelector(`[data-tool="${CSS.escape(key.tool)}"][data-key="${CSS.escape(key.key)}"]`)) ||
    (key.action && el.querySelector(`[data-action="${CSS.escape(key.action)}"]`));
  (found || el.querySelector(key.tool ? `[data-tool-row="${CSS.escape(key.tool)}"] button` : 'button'))?.focus({ preventScroll: true });
}

// ---------------------------------------------------------------------------
// Changing a tool

// A failure of a tool change in the user's language, by its code: Chinese shows the
// service's own words; the other languages the code's text, with what to do next.
export function toolError(e, action, id) {
  if (!e) return '';
  if (getLocale() === 'zh') return failText(e);
  const vendor = VENDORS[id] || '';
  const family = FAMILY_VENDORS[toolById(id)?.family] || '';
  switch (e.code) {
    case 'tool_missing':
      return t('tools.errToolMissing');
    case 'no_subscription':
      return t('tools.errNoSubscription', { vendor: vendor || 'Claude / ChatGPT' });
    case 'no_pairing':
      if (action === 'use') return family ? t('tools.errNoOffer', { vendor: family }) : t('tools.errNoOfferAny');
      return t('tools.errNoPairing', { hint: id === 'claude' ? 'claude-max / claude-pro' : 'openai-pro' });
    case 'magpie_outdated':
      return t('tools.errOutdated');
    default:
      return failText(e);
  }
}

// Sends one change of a tool: marks it running and redraws, then says how it went.
// Answers whether it worked; null when the session ended.
async function change(id, action) {
  if (running()) return false;
  const tl = toolById(id);
  cs.preferring = { tool: id, action };
  patchLocalTools();
  say(t(`tools.stage.${action}`));
  let error = null;
  try {
    await call('POST', '/local/tool', { action, id });
  } catch (e) {
    error = e;
  }
  cs.preferring = null;
  if (error?.code === 'login_required') {
    await refresh();
    renderInPlace();
    return null;
  }
  if (error) showToast(t(`tools.fail.${action}`, { name: toolName(tl) || id, error: toolError(error, action, id) }));
  await refresh();
  if (state.phase === 'app' && state.screen === 'connect') {
    hooks.patch();
    patchLocalTools();
  } else {
    renderInPlace();
  }
  return !error;
}

async function useSite(id) {
  const tl = toolById(id);
  const offer = tl?.offer || '';
  if (!(await change(id, 'use'))) return;
  if (id === 'claude-desktop') say(t('tools.sayClaudeDesktopDone'));
  else {
    const after = id === 'codex' ? t('tools.sayUseSiteAfterCodex') : t('tools.sayUseSiteAfterOther');
    say(t('tools.sayUseSiteDone', { name: toolName(tl), model: shortModel(offer), after }));
  }
}

async function setPrefer(id, on) {
  const tl = toolById(id);
  if (!(await change(id, on ? 'prefer' : 'unprefer'))) return;
  say(t(on ? 'tools.sayPreferOn' : 'tools.sayPreferOff', { name: toolName(tl) }));
}

async function restoreTool(id) {
  const tl = toolById(id);
  if (!(await change(id, 'restore'))) return;
  for (const r of outcomeRows(id)) r.status = 'restored';
  hooks.patch();
  patchLocalTools();
  say(t('tools.sayRestored', { name: toolName(tl) }));
}

// The subscription-first dialog: what happens and its limits, before it is turned on.
export function preferDialog(id) {
  const tl = toolById(id);
  const pref = preferOf(id);
  if (!tl || !pref || running()) return;
  const claude = id !== 'codex';
  const vendor = VENDORS[id] || id;
  const after = t(claude ? 'tools.preferAfterClaude' : 'tools.preferAfterCodex');
  const lead = t('tools.preferDialogLead', { vendor, group: pref.group_name || '', model: shortModel(pref.model), after });
  const detail = (n) => t(`tools.preferLimit${n}${claude ? 'Claude' : 'Codex'}`);
  const limits = [
    t(claude ? 'tools.preferLimitClaude1' : 'tools.preferLimitCodex1'),
    t('tools.preferLimit2', { detail: detail(2) }),
    t('tools.preferLimit3'),
    t('tools.preferLimit4', { detail: detail(4) }),
    t('tools.preferLimit5'),
    t('tools.preferLimit6'),
  ];
  showDialog(
    t('tools.preferDialogTitle', { name: toolName(tl) }),
    `<p>${esc(lead)}</p><ul class="prefer-limits">${limits.map((l) => `<li>${esc(l)}</li>`).join('')}</ul>`,
    `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>` +
      `<button type="button" class="btn btn-primary" data-action="prefer-on" data-tool="${esc(id)}">${esc(t('tools.preferEnableBtn'))}</button>`,
  );
}

export function restartDialog(id) {
  const tl = toolById(id);
  if (!tl || running()) return;
  const name = toolName(tl);
  showDialog(
    t('tools.restartDialogTitle', { name }),
    `<p>${esc(t('tools.restartDialogBody', { name }))}</p>`,
    `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>` +
      `<button type="button" class="btn btn-primary" data-action="restart-confirmed" data-tool="${esc(id)}">${esc(t('tools.restartConfirmBtn'))}</button>`,
  );
}

async function restartTool(el) {
  const id = el.dataset.tool;
  const tl = toolById(id);
  if (!tl || running()) return;
  el.setAttribute('aria-disabled', 'true');
  el.setAttribute('aria-busy', 'true');
  el.innerHTML = `${icon('spinner', 12)}${esc(t('tools.restartingBtn'))}`;
  cs.preferring = { tool: id, action: 'restart' };
  patchLocalTools();
  let error = null;
  try {
    await call('POST', '/local/tool', { action: 'restart', id });
  } catch (e) {
    error = e;
  }
  cs.preferring = null;
  closeDialog();
  if (error?.code === 'login_required') {
    await refresh();
    renderInPlace();
    return;
  }
  if (error) {
    showToast(t('tools.fail.restart', { name: toolName(tl), error: toolError(error, 'restart', id) }));
  } else {
    for (const r of outcomeRows(id)) r.app = 'restarted';
    say(t('tools.sayRestarted', { name: toolName(tl) }));
  }
  hooks.patch();
  patchLocalTools();
}

const toolOf = (el) => el.dataset.tool || '';

export const toolActions = {
  ...guideActions,
  'cherry-guide': (el) => showCherryGuide(Number(el.dataset.step) || 1),
  'use-site': (el) => useSite(toolOf(el)),
  'prefer-ask': (el) => preferDialog(toolOf(el)),
  'prefer-on': (el) => {
    closeDialog();
    setPrefer(toolOf(el), true);
  },
  'prefer-off': (el) => setPrefer(toolOf(el), false),
  'restore-tool': (el) => restoreTool(toolOf(el)),
  'restart-tool': (el) => restartDialog(toolOf(el)),
  'restart-confirmed': (el) => restartTool(el),
  agents: () => openMagpie('harnesses', 'Agent'),
  'draw-sketch': () => drawSketch(),
  'draw-undo': (el) => drawUndo(Number(el.dataset.group) || 0),
  // A model chosen in the menu is drawn with at once: choosing it is the answer to
  // whether another group's model should be replaced.
  'draw-pick': (el) => {
    hideMenu('model-menu');
    hooks.connect(Number(el.dataset.group) || 0, 'draw', el.dataset.model || '', true, {});
  },
};

hooks.patchTools = patchLocalTools;

// ---------------------------------------------------------------------------
// Magpie Image: which group and model draw, where, a test picture, undo, and the
// picker of the image model

const drawGroup = () => groups().find((g) => !!drawsWith(g)) || null;
const given = (rows) => rows.filter((r) => r.status === 'configured' || r.status === 'already');
const missed = (rows) => rows.filter((r) => r.status === 'failed' || r.status === 'manual');
const isTool = (r) => r.id !== 'magpie-note' && r.id !== 'magpie-agents';
const drawBusy = (g) => !!cs.busy && cs.busy.kind === 'draw' && (!g || Number(cs.busy.groupId) === Number(g.id));
const anyImport = () => !!cs.busy || cs.all;

// The price of one picture as the page shows it: yuan with two significant digits.
export function picturePrice() {
  const p = Number(imageTool().price);
  return p > 0 ? `¥${Number(p.toPrecision(2))}` : '';
}

// Whether the balance is short of one picture (balance in dollars, price in yuan).
export function sketchShort() {
  const p = Number(imageTool().price);
  const b = balance();
  const topUp = Number(snap().pricing?.top_up) || 0;
  return p > 0 && b !== null && topUp > 0 && b < p * topUp;
}

// What a row that did not reach its tool says, in the page's language: Chinese shows
// Magpie's or the program's own words; the others say it by the row's kind. A tool's
// own failure quotes Magpie's line as it came.
function missedLine(r) {
  const zh = getLocale() === 'zh';
  if (r.id === 'magpie-agents') {
    if (zh) return r.detail || '';
    return t(r.status === 'manual' ? 'tools.drawNoTools' : 'tools.drawAgentsFailed');
  }
  return t('tools.drawToolMissed', { name: r.name || r.id, detail: r.detail || '' });
}

function noteLine(r) {
  if (r.status === 'failed') {
    return getLocale() === 'zh' ? t('tools.drawNoteFailed', { detail: r.detail || '' }) : t('tools.drawNoteNotWritten');
  }
  const unread = Array.isArray(r.unread) ? r.unread : [];
  if (unread.length) {
    const names = unread.map((id) => toolById(id)?.name || drawToolRows().find((x) => x.id === id)?.name || id);
    return t('tools.drawNoteUnread', { names: fmtList(names) });
  }
  return r.detail || '';
}

function sketchButton() {
  const s = cs.sketch;
  const busy = !!s?.busy;
  const price = picturePrice();
  const short = sketchShort();
  const label = busy ? t('tools.sketchBusy') : t('tools.sketchBtn') + (price ? t('tools.sketchPricePart', { price }) : '');
  const title = short ? t('tools.sketchLowBalance') : t('tools.sketchTitle') + (price ? t('tools.sketchTitlePrice', { price }) : '');
  const off = busy || anyImport() || short;
  return (
    `<button type="button" class="btn btn-small" data-action="draw-sketch" title="${esc(title)}"` +
    `${off ? ' aria-disabled="true"' : ''}${busy ? ' aria-busy="true"' : ''}>${busy ? icon('spinner', 12) : icon('picture', 13)}${esc(label)}</button>`
  );
}

function undoButton(g) {
  const busy = drawBusy(g) && cs.busy.undo;
  return (
    `<button type="button" class="btn btn-small" data-action="draw-undo" data-group="${g.id}" title="${esc(t('tools.undoTitle'))}"` +
    `${anyImport() ? ' aria-disabled="true"' : ''}${busy ? ' aria-busy="true"' : ''}>${busy ? icon('spinner', 12) : icon('redo', 13)}${esc(t('tools.undoBtn'))}</button>`
  );
}

// The button that opens the image-model menu (filled by fillModelMenu each time).
function pickerButton(current) {
  const label = current ? shortModel(drawsWith(current)) || t('tools.drawDefaultModel') : t('tools.drawPickPlaceholder');
  const off = anyImport() || engine().ready !== true;
  return (
    `<button type="button" class="btn btn-small draw-picker" popovertarget="model-menu" aria-haspopup="menu" aria-expanded="false" ` +
    `aria-controls="model-menu" aria-label="${esc(`${t('tools.drawPickerAria')}: ${label}`)}"${off ? ' disabled' : ''}>` +
    `<span class="draw-picker-label">${esc(label)}</span>${icon('chevron', 12)}</button>`
  );
}

// What a failed test picture says. What became of the picture (sketch_failed, with
// Magpie's reason, or sketch_no_picture) already says that nothing was drawn, so it
// stands alone; anything else is put in a sentence.
const PICTURE_FAILURES = new Set(['sketch_failed', 'sketch_no_picture']);
const saysItself = (e) => PICTURE_FAILURES.has(e?.code);

function sketchFailure(e) {
  return saysItself(e) ? failText(e) : t('tools.sketchError', { error: failText(e) });
}

function sketchArea(current) {
  const s = cs.sketch;
  const short = sketchShort();
  let body = '';
  if (s?.busy) body = `<p class="draw-note" role="status">${esc(t('tools.sketchDrawingNote'))}</p>`;
  else if (s?.error) body = `<p class="draw-problem" role="alert">${esc(sketchFailure(s.error))}</p>`;
  else if (s?.image) {
    const other = s.model && shortModel(s.model) !== shortModel(drawsWith(current)) ? t('tools.sketchFallbackNote') : '';
    body =
      `<figure class="sketch"><img src="${esc(s.image)}" alt="${esc(t('tools.sketchAlt'))}" width="160" height="160">` +
      `<figcaption>${esc(t('tools.sketchCaption', { model: shortModel(s.model || drawsWith(current)), other }))}</figcaption></figure>`;
  } else if (short) body = `<p class="draw-note">${esc(t('tools.sketchLowBalanceNote'))}</p>`;
  return `<div class="sketch-area" id="sketch-area">${body}</div>`;
}

// The block under the group rows, only when some group offers Magpie Image.
export function drawResults() {
  if (!groupsOf('draw').length) return '';
  const mi = imageTool();
  const current = drawGroup();
  const model = current ? drawsWith(current) : '';
  const rows = drawToolRows();
  const tools = model ? given(rows.filter(isTool)) : [];
  const problems = model ? missed(rows) : [];
  const note = model ? rows.find((r) => r.id === 'magpie-note') : null;
  const waiting = partial();

  // 1-2. What draws, and where.
  let title;
  if (waiting) title = t('tools.drawCheckingTitle');
  else if (model) title = t('tools.drawUsing', { model: shortModel(model) });
  else if (mi.model) title = t('tools.drawExternalUsing', { model: mi.model });
  else title = t('tools.drawUnset');
  let where;
  const names = tools.map((r) => r.name || r.id);
  if (waiting) where = t('common.checking');
  else if (!model) where = t('tools.drawWhereEmpty');
  else if (!tools.length) where = t('tools.drawWhereNone');
  else if (tools.length <= 2) where = t('tools.drawWhereShort', { names: fmtList(names) });
  else where = t('tools.drawWhereMany', { names: fmtList(names.slice(0, 2)), count: tools.length });

  // 3. The tools' marks.
  const marked = tools.filter((r) => TOOL_LOGOS[r.id]);
  const shown = marked.slice(0, 4);
  const more = tools.length - shown.length;
  const logos = shown.length
    ? shown.map((r) => `<span class="draw-logo">${logo(TOOL_LOGOS[r.id])}</span>`).join('') + (more > 0 ? `<span class="draw-more">+${more}</span>` : '')
    : logo('magpie-image');

  // 4. The buttons.
  const restarts = tools
    .filter((r) => r.app === 'running' || toolById(r.id)?.app === 'running')
    .filter((r) => toolById(r.id))
    .map((r) => toolButton('restart-tool', toolById(r.id), t('tools.drawRestartBtn', { name: r.name || r.id }), { key: 'restart' }))
    .join('');
  const buttons = restarts + pickerButton(current) + (current ? sketchButton() + undoButton(current) : '');

  // 6. What did not get there.
  const lines = [];
  for (const r of problems) lines.push(`<p class="draw-problem">${esc(missedLine(r))}</p>`);
  if (note) {
    const text = noteLine(note);
    if (text) lines.push(`<p class="${note.status === 'failed' ? 'draw-problem' : 'draw-note'}">${esc(text)}</p>`);
  }

  // 7. The last draw's failure, or what an undo did.
  const last = groupById(cs.last.draw);
  const res = last ? cs.results.draw?.[last.id] : null;
  if (drawBusy()) {
    const busy = cs.busy.undo ? t('tools.undoBusy') : t('connect.kind.draw.lineBusy');
    lines.push(`<p class="draw-note" role="status">${icon('spinner', 12)}${esc(busy)}</p>`);
  } else if (last && res?.error) {
    const reused = res.conn?.key_created ? t('connect.keyReusedNote') : '';
    const again = res.missing
      ? `<button type="button" class="btn btn-small" data-action="recreate-key" data-group="${last.id}" data-kind="draw">${icon('redo', 13)}${esc(t('connect.recreateKey'))}</button>`
      : '';
    lines.push(
      `<div class="result-line" role="alert"><span class="dot dot-err" aria-hidden="true"></span><p><b>${esc(last.name)}</b>${esc(colonSep())}` +
        `${esc(failText(res.error))}${esc(reused)}</p>${again}</div>`,
    );
  } else if (res?.conn?.stage === 'undone' && !mi.model) {
    lines.push(`<p class="draw-note" role="status">${esc(t('tools.drawUndone'))}</p>`);
  }

  const heading = `Magpie Image${current ? ` · ${current.name}` : ''}`;
  return (
    `<section class="card draw-block" id="draw-block" aria-labelledby="draw-heading"${waiting ? ' aria-busy="true"' : ''}>` +
    `<div class="draw-top"><span class="draw-logos" aria-hidden="true">${logos}</span><div class="draw-main">` +
    `<h3 class="draw-heading" id="draw-heading">${esc(heading)}</h3>` +
    `<p class="draw-title">${esc(title)}</p><p class="draw-where">${esc(where)}</p></div></div>` +
    `<div class="draw-actions">${buttons}</div>` +
    `<p class="draw-only">${esc(t('tools.drawOnlyOne'))}</p>` +
    lines.join('') +
    (current ? sketchArea(current) : '') +
    `</section>`
  );
}

// The image-model menu: one labelled group per group offering Magpie Image, one item
// per image model (or the group's default), the one drawing now checked.
export function fillModelMenu(menu) {
  const current = drawGroup();
  const now = current ? shortModel(drawsWith(current)) : '';
  const list = groupsOf('draw');
  let items = 0;
  menu.innerHTML = list
    .map((g, i) => {
      const models = Array.isArray(g.abilities?.image_models) && g.abilities.image_models.length ? g.abilities.image_models : [''];
      const mine = current && Number(current.id) === Number(g.id);
      const entries = models
        .map((m) => {
          items += 1;
          const on = !!mine && (m ? m === now : true);
          return (
            `<button type="button" class="menu-item${on ? ' is-current' : ''}" role="menuitemradio" aria-checked="${on}" ` +
            `data-action="draw-pick" data-group="${g.id}" data-model="${esc(m)}"><span class="menu-check">${on ? icon('check') : ''}</span>` +
            `<span>${esc(m || t('tools.drawDefaultModel'))}</span></button>`
          );
        })
        .join('');
      return (
        `${i ? '<div class="menu-sep" role="separator"></div>' : ''}<div role="group" aria-labelledby="model-menu-g${g.id}">` +
        `<p class="menu-label" id="model-menu-g${g.id}">${esc(g.name)}</p>${entries}</div>`
      );
    })
    .join('');
  return { headings: list.length, items };
}

// Redraws the block in place (its slot keeps the focus on the same control).
function patchDraw() {
  if (state.phase === 'app' && state.screen === 'connect') hooks.patch();
  else renderInPlace();
}

async function drawSketch() {
  if (cs.sketch?.busy || anyImport() || sketchShort() || !drawGroup()) return;
  cs.sketch = { busy: true };
  patchDraw();
  say(t('tools.saySketchStart'));
  try {
    const picture = await call('POST', '/local/sketch', {});
    cs.sketch = { model: picture?.model || '', image: picture?.image || '' };
    say(t('tools.saySketchDone') + (cs.sketch.model ? t('tools.saySketchModelPart', { model: shortModel(cs.sketch.model) }) : ''));
  } catch (e) {
    if (e?.code === 'login_required') {
      cs.sketch = null;
      await refresh();
      renderInPlace();
      return;
    }
    cs.sketch = { error: e };
    say(saysItself(e) ? failText(e) : t('tools.saySketchFailed', { error: failText(e) }));
  }
  if (state.phase !== 'app' || state.screen !== 'connect') return;
  hooks.patch();
  document.querySelector('[data-action="draw-sketch"]')?.focus({ preventScroll: true });
}

async function drawUndo(groupId) {
  const g = groupById(groupId);
  if (!g || anyImport()) return;
  cs.busy = { groupId: Number(g.id), kind: 'draw', undo: true };
  hooks.patch();
  say(t('tools.undoBusy'));
  let conn = null;
  let error = null;
  try {
    conn = await call('POST', '/local/draw', { action: 'undo', group_id: Number(g.id) });
  } catch (e) {
    error = e;
    conn = e && typeof e.data === 'object' ? e.data : null;
  }
  cs.results.draw[g.id] = { conn, error, missing: false, single: false, seen: false };
  cs.last.draw = Number(g.id);
  cs.sketch = null;
  if (error?.code === 'login_required') {
    cs.busy = null;
    await refresh();
    renderInPlace();
    return;
  }
  await refresh();
  cs.busy = null;
  if (state.phase !== 'app' || state.screen !== 'connect') {
    renderInPlace();
  } else {
    hooks.patch();
    patchLocalTools();
    document.querySelector(`[data-action="connect"][data-group="${g.id}"][data-kind="draw"]`)?.focus({ preventScroll: true });
  }
  say(error ? t('tools.sayUndoFailed', { error: failText(error) }) : t('tools.sayUndoDone'));
}

