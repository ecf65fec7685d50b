// The connect page: one row per group with a button for every way it can be
// connected (Magpie, Magpie Image, Cherry Studio), the notices for what a way needs
// first, "connect all" with its plan and outcome card, the outcome lines of the last
// imports and the local tools. Everything is drawn from the snapshot and from the
// page's own slice (connect-state.js); every change goes through the bridge.
import { call, esc, icon, logo, usd, statusLabel, statusTone } from './base.js';
import { t, colonSep, fmtList, fmtDecimal } from './i18n.js';
import {
  state,
  refresh,
  render,
  renderInPlace,
  hasUser,
  balance,
  signedIn,
  showDialog,
  closeDialog,
  open,
  say,
  wag,
  workDone,
} from './shell.js';
import {
  WAYS,
  KIND,
  APPS,
  cs,
  hooks,
  resetConnect,
  snap,
  engine,
  cherry,
  groups,
  groupById,
  groupsOf,
  offers,
  imageTool,
  partial,
  drawsWith,
  linkedAt,
  outcome,
  opened,
  importing,
  ready,
  connected,
  shortModel,
  failText,
  stageText,
  pct,
  cutText,
  share,
  fxRate,
  FAMILY_VENDORS,
} from './connect-state.js';
import {
  installing,
  installStep,
  magpieNotice,
  cherryNotice,
  drawNotice,
  patchNotices,
  startInstall,
  cancelInstall,
  followInstalls,
} from './install.js';
import { modelsPanel, patchModels, patchOpenModels, loadModels, keepChoice, modelActions, modelInput } from './models.js';
import { savingTag } from './saving.js';
import { localTools, patchLocalTools, toolActions, wiredTool, usesNow, drawResults, fillModelMenu, rowDetail, rowName } from './tools.js';

export { KIND, APPS, installing, installStep, cancelInstall, followInstalls, imageTool, drawsWith, linkedAt, opened, importing };
export { engine, cherry, groups, groupsOf, pct, cutText, share, fxRate, savingTag };

export const results = () => cs.results;

// ---------------------------------------------------------------------------
// A row

const PLATFORM_LOGOS = { anthropic: 'anthropic', openai: 'openai', gemini: 'gemini', antigravity: 'gemini', grok: 'grok' };

export function groupLogo(g) {
  const kind = PLATFORM_LOGOS[String(g?.platform || '').toLowerCase()];
  if (kind) return kind;
  const imageOnly = (g?.import_targets || []).length > 0 && !offers(g, 'work') && !offers(g, 'draw');
  return imageOnly || (g?.abilities?.image && !g?.abilities?.chat) ? 'image' : 'layers';
}

const waysOf = (g) => WAYS.filter((w) => offers(g, w));
const anyImporting = (g) => waysOf(g).some((w) => importing(g, w));

// The status line's parts and the dot's tone.
export function who(g) {
  const parts = [];
  for (const way of waysOf(g)) {
    const res = outcome(way, g);
    if (importing(g, way)) {
      parts.push({ tone: 'warn', text: cs.busy.undo ? t('tools.undoBusy') : t(`connect.kind.${way}.lineBusy`) });
      continue;
    }
    if (way === 'work') {
      if (connected(g, 'work')) parts.push({ tone: 'ok', text: t('connect.kind.work.lineDone') });
      else if (res?.error) parts.push({ tone: 'err', text: t('connect.kind.work.lineFailed') });
      continue;
    }
    if (way === 'draw' && drawsWith(g)) {
      parts.push({ tone: 'ok', text: t('connect.kind.draw.usingModel', { model: shortModel(drawsWith(g)) }) });
    } else if (way === 'image' && linkedAt(g)) {
      parts.push({ tone: 'ok', text: t('connect.kind.image.lineLinked') });
    } else if (way === 'image' && opened(g)) {
      parts.push({ tone: 'warn', text: t('connect.kind.image.lineDone') });
    }
    if (res?.error) parts.push({ tone: 'err', text: `${t(`connect.kind.${way}.title`)} ${t(`connect.kind.${way}.lineFailed`)}` });
  }
  let tone = '';
  if (anyImporting(g)) tone = 'warn';
  else if (parts.some((p) => p.tone === 'err')) tone = 'err';
  else if (parts.some((p) => p.tone === 'ok')) tone = 'ok';
  else if (parts.some((p) => p.tone === 'warn')) tone = 'warn';
  let words = parts.length ? parts.map((p) => p.text).join(' · ') : t('connect.notConnected');
  const rate = Number(g.rate_multiplier);
  if (!g.saving && rate && rate !== 1) words += ` · ${t('connect.rateMultiplier', { rate: fmtDecimal(rate, 3) })}`;
  return { tone, words, parts };
}

function whoMarkup(g) {
  const w = who(g);
  return (
    `<span class="who-name"><span class="row-title">${esc(g.name)}</span>${savingTag(g)}</span>` +
    `<span class="who-line"><span class="dot${w.tone ? ` dot-${w.tone}` : ''}" aria-hidden="true"></span><span>${esc(w.words)}</span></span>`
  );
}

// The group's channel in the monitor: its own one, else the first with its id.
export function channelOf(g) {
  const channels = Array.isArray(snap().monitor?.channels) ? snap().monitor.channels : [];
  const mine = channels.filter((c) => Number(c.group_id) === Number(g.id));
  return mine.find((c) => !c.model) || mine[0] || null;
}

// The site gives availability as a share (0.998); a figure above 1 is already a percentage.
export const availabilityPercent = (a) => (a <= 1 ? a * 100 : a);

export function uptime(g) {
  const m = snap().monitor;
  if (!m || !m.available) return '';
  const c = channelOf(g);
  if (!c) return '<span class="uptime"></span>';
  const avail = typeof c.availability === 'number' ? `${availabilityPercent(c.availability).toFixed(1)}%` : '—';
  const range = m.range ? t('connect.uptimeRangePart', { range: m.range }) : '';
  const label = t('connect.uptimeAria', { status: statusLabel(c.status), availability: avail, range });
  const bars = (Array.isArray(c.cells) ? c.cells : [])
    .map((cell) => `<i class="bar-cell${cell && cell.status ? ` is-${esc(statusTone(cell.status) || 'none')}` : ''}"></i>`)
    .join('');
  return (
    `<span class="uptime" role="img" aria-label="${esc(label)}" title="${esc(label)}"><span class="bars" aria-hidden="true">${bars}</span>` +
    `<span class="uptime-words" aria-hidden="true"><span class="uptime-status tone-${esc(statusTone(c.status) || 'none')}">${esc(
      statusLabel(c.status),
    )}</span><span class="uptime-avail">${esc(avail)}</span></span></span>`
  );
}

// The face of a way's button: add, busy or done.
export function faceOf(g, way) {
  if (importing(g, way)) return 'busy';
  return connected(g, way) ? 'done' : 'add';
}

// A way that is not ready points at the notice that says why, when one is shown.
function describedBy(way) {
  const shown = way === 'image' ? cherryNotice() : magpieNotice();
  return shown ? ` aria-describedby="${KIND[way].notice}"` : '';
}

export function connectButton(g, way) {
  const face = faceOf(g, way);
  const label = t(`connect.kind.${way}.${face}`);
  const hint = t(`connect.kind.${way}.${face === 'done' ? 'hintDone' : 'hintAdd'}`);
  const notReady = !ready(way);
  const locked = !!cs.busy || cs.all;
  const faceIcon = face === 'busy' ? icon('spinner', 12) : face === 'done' ? icon(way === 'work' ? 'redo' : 'check', 12) : icon('plus', 12);
  return (
    `<button type="button" class="way-btn is-${face}" data-action="connect" data-group="${g.id}" data-kind="${way}"` +
    ` title="${esc(hint)}" aria-label="${esc(`${label} · ${g.name}`)}"` +
    `${notReady ? ` disabled${describedBy(way)}` : ''}${locked && !notReady ? ' aria-disabled="true"' : ''}` +
    `${face === 'busy' ? ' aria-busy="true"' : ''}>${logo(KIND[way].logo)}<span class="way-face">${faceIcon}</span>` +
    `<span class="way-label">${esc(label)}</span></button>`
  );
}

function importNote(g) {
  const res = outcome('work', g);
  if (!res || !res.single || res.seen || res.error || !connected(g, 'work')) return '';
  const allPart = allSteps().length ? t('connect.importNoteAllPart') : '';
  return (
    `<div class="import-note" role="status"><span>${esc(t('connect.importNote', { allPart }))}</span>` +
    `<button type="button" class="btn btn-small btn-quiet" data-action="import-note-seen" data-group="${g.id}">${esc(t('common.gotIt'))}</button></div>`
  );
}

function groupRow(g) {
  const head = `<span class="row-logo">${logo(groupLogo(g))}</span><span class="who" data-who="${g.id}">${whoMarkup(g)}</span>`;
  const isOpen = cs.open.has(Number(g.id));
  const main = offers(g, 'work')
    ? `<button type="button" class="group-toggle" data-action="toggle-models" data-group="${g.id}" aria-expanded="${isOpen}" ` +
      `aria-controls="models-${g.id}" title="${esc(t(isOpen ? 'connect.toggleModelsOpen' : 'connect.toggleModelsClosed'))}">` +
      `${head}<span class="toggle-chevron">${icon('chevron', 12)}</span></button>`
    : `<div class="group-head">${head}</div>`;
  const cherrySlot = cs.cherryFor === Number(g.id) && offers(g, 'image') ? `<div class="cherry-slot" data-cherry-slot="${g.id}">${cherryNotice()}</div>` : '';
  return (
    `<li class="group group-row" data-row="${g.id}"><div class="group-line">${main}${uptime(g)}` +
    `<span class="ways" data-ways="${g.id}">${waysOf(g).map((w) => connectButton(g, w)).join('')}</span></div>` +
    (offers(g, 'work')
      ? `<div class="models" id="models-${g.id}" role="region" aria-label="${esc(t('connect.groupModelsAria', { group: g.name }))}"${isOpen ? '' : ' hidden'}>${
          isOpen ? modelsPanel(g.id) : ''
        }</div>`
      : '') +
    `<div class="note-slot" id="note-${g.id}">${importNote(g)}</div>${cherrySlot}</li>`
  );
}

// ---------------------------------------------------------------------------
// Outcome lines

export function resultLine(way) {
  if (way === 'draw') return drawResults();
  const g = groupById(cs.last[way]);
  const res = outcome(way, g);
  if (!g || !res || !res.error) return '';
  const reused = res.conn?.key_created ? t('connect.keyReusedNote') : '';
  const stage = stageText(res.conn);
  const again = res.missing
    ? `<button type="button" class="btn btn-small" data-action="recreate-key" data-group="${g.id}" data-kind="${way}">${icon('redo', 13)}${esc(
        t('connect.recreateKey'),
      )}</button>`
    : '';
  return (
    `<div class="result-line" role="alert"><span class="dot dot-err" aria-hidden="true"></span><p><b>${esc(g.name)}</b>${esc(colonSep())}` +
    `${esc(failText(res.error))}${esc(reused)}${stage ? ` <span class="stage">${esc(stage)}</span>` : ''}</p>${again}</div>`
  );
}

function resultSlots() {
  return WAYS.map((w) => `<div class="results" id="results-${w}">${resultLine(w)}</div>`).join('');
}

// ---------------------------------------------------------------------------
// Connect all

const FAMILY_PLATFORMS = { claude: ['anthropic'], gpt: ['openai'], gemini: ['gemini', 'antigravity'], grok: ['grok'] };
const tools = () => (Array.isArray(snap().tools) ? snap().tools : []);
const imageGen = (g) => g.allow_image_generation === true;

// The steps "connect all" would take now, in order.
export function allSteps() {
  const steps = [];
  const workReady = ready('work');
  if (workReady) {
    const todo = groupsOf('work').filter((g) => !connected(g, 'work'));
    for (const g of [...todo.filter(imageGen), ...todo.filter((g) => !imageGen(g))]) steps.push({ kind: 'work', group: g });
  }
  const mi = imageTool();
  const drawGroups = groupsOf('draw');
  if (ready('draw') && !mi.model && !mi.outdated && drawGroups.length) {
    const first = Array.isArray(mi.first) ? mi.first : [];
    const rank = (g) => {
      const models = Array.isArray(g.abilities?.image_models) ? g.abilities.image_models : [];
      const at = models.map((m) => first.indexOf(m)).filter((i) => i >= 0);
      return at.length ? Math.min(...at) : first.length;
    };
    let best = drawGroups[0];
    for (const g of drawGroups) if (rank(g) < rank(best)) best = g;
    steps.push({ kind: 'draw', group: best });
  }
  const c = cherry();
  if (c.installed && !c.error) {
    for (const g of groupsOf('image')) if (!connected(g, 'image')) steps.push({ kind: 'image', group: g });
  }
  if (workReady && !steps.some((s) => s.kind === 'work')) {
    const chatOnly = groupsOf('work').find((g) => connected(g, 'work') && !imageGen(g));
    const unwired = tools().some((tl) => tl.status === 'none' && wiredTool(tl.id)?.status !== 'skipped');
    if (chatOnly && unwired) steps.push({ kind: 'tools', group: chatOnly });
  }
  return steps;
}

// The plan's lines, from the steps.
export function allPlan(steps) {
  const lines = [];
  const work = steps.filter((s) => s.kind === 'work');
  if (work.length) lines.push(t('connect.allPlanImport', { count: work.length, list: fmtList(work.map((s) => s.group.name)) }));
  const wires = work.some((s) => !imageGen(s.group)) || steps.some((s) => s.kind === 'tools');
  if (wires) {
    const platforms = new Set();
    for (const g of groupsOf('work')) if (connected(g, 'work')) platforms.add(String(g.platform || '').toLowerCase());
    for (const s of work) platforms.add(String(s.group.platform || '').toLowerCase());
    const keep = [];
    const sw = [];
    const skip = [];
    for (const tl of tools()) {
      if (tl.status === 'configured') continue;
      if (tl.status === 'other') {
        keep.push(t('connect.allPlanKeepItem', { name: tl.name, uses: usesNow(tl, true) }));
      } else if (!tl.family || (FAMILY_PLATFORMS[tl.family] || [tl.family]).some((p) => platforms.has(p))) {
        sw.push(tl.name);
      } else {
        skip.push(t('connect.allPlanSkipItem', { name: tl.name, vendor: FAMILY_VENDORS[tl.family] || tl.family }));
      }
    }
    if (sw.length) lines.push(t('connect.allPlanSwitch', { list: fmtList(sw) }));
    if (keep.length) lines.push(t('connect.allPlanKeep', { list: fmtList(keep) }));
    if (skip.length) lines.push(t('connect.allPlanSkip', { list: fmtList(skip) }));
  } else {
    lines.push(t('connect.allPlanNoSwitch'));
  }
  const draw = steps.find((s) => s.kind === 'draw');
  if (draw) lines.push(t('connect.allPlanDraw', { group: draw.group.name }));
  const image = steps.filter((s) => s.kind === 'image');
  if (image.length) lines.push(t('connect.allPlanCherry', { count: image.length }));
  return lines;
}

export function allFace() {
  if (cs.all) return 'busy';
  const steps = allSteps();
  return steps.length || !engine().installed || partial() ? 'add' : 'done';
}

function allButton() {
  const steps = allSteps();
  const face = allFace();
  const noMagpie = !engine().installed;
  const off = !steps.length || !!cs.busy || cs.all || noMagpie || partial();
  const title = partial()
    ? t('connect.allTitleChecking')
    : noMagpie
      ? t('connect.allTitleNoMagpie')
      : steps.length
        ? t('connect.allTitleLeft', { count: steps.length })
        : t('connect.allTitleDone');
  const label = t(face === 'busy' ? 'connect.allBtnBusy' : face === 'done' ? 'connect.allBtnDone' : 'connect.allBtnAdd');
  return (
    `<button type="button" class="btn${face === 'add' ? ' btn-primary' : ''} all-btn" id="connect-all" data-action="connect-all" title="${esc(title)}"` +
    ` aria-describedby="connect-all-why"` +
    `${off ? ' aria-disabled="true"' : ''}${face === 'busy' ? ' aria-busy="true"' : ''}>` +
    `${face === 'busy' ? icon('spinner', 13) : face === 'done' ? icon('check', 13) : icon('layers', 13)}<span>${esc(label)}</span></button>` +
    `<span class="visually-hidden" id="connect-all-why">${esc(title)}</span>`
  );
}

function allCard() {
  const d = cs.allDone;
  if (!d || d.seen) return '';
  const lines = [];
  if (d.imported.length) lines.push(t('connect.allCardImported', { list: fmtList(d.imported) }));
  for (const r of d.rows) {
    const name = rowName(r);
    if (r.status === 'configured') lines.push(t('connect.allCardConfigured', { name, model: shortModel(r.model) }));
    else if (r.status === 'already') lines.push(t('connect.allCardAlready', { name }));
    else if (r.status === 'added') lines.push(t('connect.allCardAdded', { name }));
    else if (r.status === 'skipped') lines.push(t('connect.allCardSkipped', { name, detail: rowDetail(r) }));
    else if (r.status === 'failed') lines.push(t('connect.allCardFailed', { name, detail: rowDetail(r) }));
  }
  if (d.draw) lines.push(t('connect.allCardDraw', { model: d.draw }));
  if (d.cherry) lines.push(t('connect.allCardCherry', { count: d.cherry }));
  for (const f of d.failures) lines.push(t('connect.allCardFailLine', { item: f() }));
  return (
    `<div class="card all-card${d.failures.length ? ' has-failures' : ''}" role="status" aria-labelledby="all-card-title">` +
    `<p class="all-card-title" id="all-card-title">${icon(d.failures.length ? 'info' : 'check', 14)}${esc(t('connect.allCardTitle'))}</p>` +
    `<ul>${lines.map((l) => `<li>${esc(l)}</li>`).join('')}</ul>` +
    `<button type="button" class="btn btn-small" data-action="all-card-seen">${esc(t('common.gotIt'))}</button></div>`
  );
}

function confirmAll() {
  if (cs.all || cs.busy || !engine().installed || partial()) return;
  const steps = allSteps();
  if (!steps.length) return;
  const body =
    `<p>${esc(t('connect.allDialogLead'))}</p><ol class="plan">${allPlan(steps)
      .map((l) => `<li>${esc(l)}</li>`)
      .join('')}</ol><p class="dialog-foot-note">${esc(t('connect.allDialogFoot'))}</p>`;
  showDialog(
    t('connect.allDialogTitle'),
    body,
    `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>` +
      `<button type="button" class="btn btn-primary" data-action="connect-all-confirmed">${esc(t('connect.allBtnAdd'))}</button>`,
  );
}

// Runs the steps one by one; a lost session ends the run at once.
export async function connectAll() {
  if (cs.all || cs.busy) return;
  const steps = allSteps();
  if (!steps.length) return;
  cs.all = true;
  cs.allDone = null;
  patchConnect();
  const done = { imported: [], failures: [], draw: '', cherry: 0, rows: [], seen: false };
  const rowsById = new Map();
  for (const step of steps) {
    const way = step.kind === 'tools' ? 'work' : step.kind;
    const g = step.group;
    const ok = await connect(g.id, way, '', true, { wire: true, quiet: true });
    if (ok === null) {
      cs.all = false;
      return;
    }
    const res = outcome(way, g);
    if (!ok) {
      const err = res?.error;
      done.failures.push(() => `${g.name}${colonSep()}${err ? failText(err) : t('connect.allFailedFallback')}`);
      continue;
    }
    if (way === 'work') {
      if (step.kind === 'work') done.imported.push(g.name);
      for (const r of res?.conn?.results || []) {
        const had = rowsById.get(r.id);
        if (had && had.status === 'configured' && r.status === 'already') continue;
        rowsById.set(r.id, r);
      }
    } else if (way === 'draw') {
      done.draw = shortModel(drawModelOf(res));
    } else if (way === 'image') {
      done.cherry += 1;
    }
  }
  done.rows = [...rowsById.values()];
  cs.all = false;
  cs.allDone = done;
  if (done.rows.some((r) => r.status === 'configured' || r.status === 'already')) {
    for (const res of Object.values(cs.results.work)) res.seen = true;
  }
  await refresh();
  if (state.phase === 'app' && state.screen === 'connect') patchConnect();
  else renderInPlace();
  say(done.failures.length ? t('connect.allSayFailed', { count: done.failures.length }) : t('connect.allSayDone'));
}

const drawModelOf = (res) => res?.conn?.model || imageTool().model || '';

// ---------------------------------------------------------------------------
// Importing one group

const SAY_START = { image: 'connect.sayImportingImage', draw: 'connect.sayImportingDraw', work: 'connect.sayImportingWork' };

function busyTone() {
  return !!cs.busy || cs.all;
}

// Imports one group by one way. True on success, false on failure or refusal, null
// when the session or the page went away.
export async function connect(groupId, way, model = '', sure = false, { wire = false, quiet = false, recreate = false } = {}) {
  const g = groupById(groupId);
  if (!g || !offers(g, way) || cs.busy || !ready(way)) return false;
  if (way === 'draw' && imageTool().outdated) {
    confirmUpgrade(g.id);
    return false;
  }
  const mi = imageTool();
  if (way === 'draw' && !sure && mi.model && Number(mi.group_id) !== Number(g.id)) {
    confirmReplace(g.id, model);
    return false;
  }
  if (way === 'image') {
    const c = cherry();
    if (!c.installed || c.error) {
      cs.cherryFor = Number(g.id);
      renderInPlace();
      document.querySelector('#cherry-notice button')?.focus();
      return false;
    }
  }
  cs.busy = { groupId: Number(g.id), kind: way };
  patchConnect();
  if (way === 'work' && !(await keepChoice(g.id))) {
    cs.busy = null;
    patchConnect();
    return false;
  }
  wag();
  say(t(SAY_START[way], { group: g.name }));

  let conn = null;
  let error = null;
  try {
    if (way === 'work') {
      const body = { group_id: Number(g.id), connect_all: !!wire && !imageGen(g) };
      if (recreate) body.recreate = true;
      conn = await call('POST', '/local/connect', body);
    } else if (way === 'draw') {
      const body = { action: 'connect', group_id: Number(g.id) };
      if (model) body.model = model;
      if (recreate) body.recreate = true;
      conn = await call('POST', '/local/draw', body);
    } else {
      const body = { group_id: Number(g.id) };
      if (recreate) body.recreate = true;
      conn = await call('POST', '/local/import', body);
    }
  } catch (e) {
    error = e;
    conn = e && typeof e.data === 'object' ? e.data : null;
    if (e?.code === 'login_required') {
      cs.busy = null;
      workDone();
      await refresh();
      render(true);
      return null;
    }
  }
  const missing = error?.code === 'key_missing';
  const res = { conn, error, missing, single: way === 'work' && !cs.all, seen: false };
  cs.results[way][g.id] = res;
  cs.last[way] = Number(g.id);
  if (way === 'draw') {
    cs.sketch = null;
    const work = outcome('work', g);
    if (conn?.imported && conn?.models_ready && !(work?.conn?.imported && work?.conn?.models_ready)) {
      cs.results.work[g.id] = { conn: { ...conn, results: [] }, error: null, missing: false, single: false, seen: true };
    }
  }
  if (way === 'work' || way === 'draw') cs.models.delete(Number(g.id));
  if (!quiet) await refresh();
  cs.busy = null;
  workDone();

  const ok = !error;
  if (!signedIn()) {
    render(true);
    return null;
  }
  if (state.phase !== 'app' || state.screen !== 'connect') {
    renderInPlace();
    return ok;
  }
  patchConnect();
  patchLocalTools();
  document.querySelector(`[data-action="connect"][data-group="${g.id}"][data-kind="${way}"]`)?.focus({ preventScroll: true });
  if (error) {
    say(t('connect.sayFailed', { prefix: t(`connect.kind.${way}.lineFailed`), error: failText(error) }));
  } else if (way === 'image') {
    say(t('connect.sayDoneImage'));
  } else if (way === 'draw') {
    say(t('connect.sayDoneDraw', { model: shortModel(conn?.model || drawsWith(groupById(g.id)) || model) }));
  } else {
    say(t('connect.sayDoneWork'));
  }
  if (way === 'image' && ok && conn?.opened && !linkedAt(g)) watchLinks();
  if ((way === 'work' || way === 'draw') && cs.open.has(Number(g.id))) loadModels(g.id);
  if (missing && !cs.all) confirmRecreate(g.id, way, model);
  return ok;
}

hooks.connect = connect;

// ---------------------------------------------------------------------------
// Dialogs

const barButtons = (confirm) => `<button type="button" class="btn" data-action="close-dialog">${esc(t('common.cancel'))}</button>${confirm}`;

export function confirmRecreate(groupId, way, model = '') {
  const g = groupById(groupId);
  if (!g) return;
  showDialog(
    t('connect.recreateTitle'),
    `<p>${esc(t('connect.recreateBody1', { group: g.name }))}</p><p>${esc(t('connect.recreateBody2'))}</p>`,
    barButtons(
      `<button type="button" class="btn btn-primary" data-action="recreate-confirmed" data-group="${g.id}" data-kind="${way}" data-model="${esc(
        model,
      )}">${esc(t('connect.recreateConfirm'))}</button>`,
    ),
  );
}

export function confirmReplace(groupId, model = '') {
  const g = groupById(groupId);
  const mi = imageTool();
  if (!g) return;
  const cur = groupById(mi.group_id);
  const was = cur
    ? t('connect.replaceWasGroup', { group: cur.name, model: shortModel(mi.model) })
    : t('connect.replaceWasCustom', { model: mi.model });
  showDialog(
    t('connect.replaceDialogTitle', { group: g.name }),
    `<p>${esc(t('connect.replaceDialogBody1', { was, group: g.name }))}</p><p>${esc(t('connect.replaceDialogBody2'))}</p>`,
    barButtons(
      `<button type="button" class="btn btn-primary" data-action="draw-replace" data-group="${g.id}" data-model="${esc(model)}">${esc(
        t('connect.replaceConfirm', { group: g.name }),
      )}</button>`,
    ),
  );
}

export function confirmUpgrade(groupId = 0) {
  const g = groupById(groupId);
  const out = imageTool().outdated || {};
  const have = out.have || engine().version || t('connect.install.unknownVersion');
  const then = g ? t('connect.upgradeDialogThen', { group: g.name }) : '';
  const main = engine().installable
    ? `<button type="button" class="btn btn-primary" data-action="upgrade-confirmed" data-group="${g ? g.id : 0}">${esc(
        t(g ? 'connect.upgradeAndConnectBtn' : 'connect.upgradeBtn'),
      )}</button>`
    : `<button type="button" class="btn btn-primary" data-action="download">${esc(t('connect.install.officialDownload'))}${icon('external', 12)}</button>`;
  showDialog(
    t('connect.upgradeDialogTitle'),
    `<p>${esc(t('connect.upgradeDialogBody1', { have, need: out.need || '' }))}</p><p>${esc(t('connect.upgradeDialogBody2', { then }))}</p>`,
    barButtons(main),
  );
}

// ---------------------------------------------------------------------------
// Watching Cherry Studio's links after a hand-off

export const LINK_WATCH_MS = 15 * 60 * 1000;
export const LINK_EVERY_MS = 12 * 1000;
let linkTimer = 0;
let linkVisible = null;

const waitingLinks = () => groupsOf('image').filter((g) => opened(g) && !linkedAt(g));

export function watchLinks() {
  cs.handedAt = Date.now();
  clearTimeout(linkTimer);
  linkTimer = setTimeout(checkLinks, LINK_EVERY_MS);
  if (!linkVisible && typeof document !== 'undefined') {
    linkVisible = () => {
      if (document.visibilityState === 'visible' && linkTimer) {
        clearTimeout(linkTimer);
        checkLinks();
      }
    };
    document.addEventListener('visibilitychange', linkVisible);
  }
}

function endLinkWatch() {
  clearTimeout(linkTimer);
  linkTimer = 0;
}

async function checkLinks() {
  linkTimer = 0;
  if (!signedIn() || Date.now() - cs.handedAt > LINK_WATCH_MS || !waitingLinks().length) return endLinkWatch();
  if (document.visibilityState === 'hidden') {
    linkTimer = setTimeout(checkLinks, LINK_EVERY_MS);
    return;
  }
  const before = new Set(waitingLinks().map((g) => Number(g.id)));
  try {
    const links = await call('GET', '/local/image-links');
    if (Array.isArray(links) && state.snap) state.snap = { ...state.snap, image_links: links };
  } catch {
    /* read again next round */
  }
  const now = groups().filter((g) => before.has(Number(g.id)) && linkedAt(g));
  if (now.length && state.screen === 'connect') {
    patchConnect();
    patchLocalTools();
  }
  for (const g of now) say(t('connect.sayCherryLinked', { group: g.name }));
  if (waitingLinks().length) linkTimer = setTimeout(checkLinks, LINK_EVERY_MS);
}

// ---------------------------------------------------------------------------
// The page

function notice(tone, title, text, actions = '') {
  return (
    `<div class="notice notice-${tone}" role="${tone === 'err' ? 'alert' : 'status'}">` +
    `<span class="notice-icon">${icon('info', 15)}</span><div class="notice-body">` +
    `<p class="notice-title">${esc(title)}</p>${text ? `<p class="notice-text">${esc(text)}</p>` : ''}</div>` +
    `${actions ? `<div class="notice-actions">${actions}</div>` : ''}</div>`
  );
}

function problemNotice() {
  if (!state.problem) return '';
  const title = !groups().length ? 'connect.problemUnlisted' : state.stale ? 'connect.problemStale' : 'connect.problemPartial';
  return notice(
    'err',
    t(title),
    failText(state.problem),
    `<button type="button" class="btn btn-small" data-action="refresh">${icon('redo', 13)}${esc(t('common.retry'))}</button>`,
  );
}

function lowBalanceNotice() {
  const b = balance();
  if (!hasUser() || b === null || b >= 1) return '';
  return notice(
    'warn',
    t('connect.lowBalanceTitle', { balance: usd(b) }),
    t('connect.lowBalanceDesc'),
    `<button type="button" class="btn btn-small" data-nav="wallet">${esc(t('connect.topUpBtn'))}</button>`,
  );
}

function legend() {
  const present = WAYS.filter((w) => groupsOf(w).length);
  return present
    .map(
      (w) =>
        `<span class="legend-item">${logo(KIND[w].logo)}<span><b>${esc(KIND[w].app)}</b><small>${esc(t(`connect.kind.${w}.does`))}</small></span></span>`,
    )
    .join('');
}

export function connectView() {
  const list = groups();
  const rows = list.filter((g) => waysOf(g).length);
  let body = problemNotice() + lowBalanceNotice();
  if (rows.length) {
    const help = snap().pricing
      ? `<button type="button" class="btn btn-small btn-quiet" data-action="pricing-help">${icon('help', 13)}${esc(t('connect.pricingHelpBtn'))}</button>`
      : '';
    body +=
      `<section class="section connect-section" aria-labelledby="channels-title"><div class="section-head">` +
      `<h2 class="section-title" id="channels-title">${esc(t('connect.channelsTitle'))}</h2>${help}</div>` +
      `<div class="ways-bar"><div class="legend">${legend()}</div><span class="all-slot" id="all-slot">${allButton()}</span></div>` +
      `<div id="all-card-slot">${allCard()}</div>` +
      `<div id="engine-slot">${magpieNotice()}</div>` +
      `${groupsOf('draw').length ? `<div id="draw-slot">${drawNotice()}</div>` : ''}` +
      `<ul class="card groups">${list.map(groupRow).join('')}</ul>` +
      resultSlots() +
      `</section>` +
      localTools();
  } else if (state.problem) {
    body += localTools();
  } else {
    body += `<div class="empty">${icon('layers', 18)}<p>${esc(t(list.length ? 'connect.emptyNoTarget' : 'connect.emptyNoGroup'))}</p></div>` + localTools();
  }
  return `<h1 class="visually-hidden">${esc(t('connect.title'))}</h1>${body}`;
}

// Swaps an element's content, keeping the focus on the same control.
function swap(el, html) {
  if (!el || el.innerHTML === html) return;
  const a = document.activeElement;
  const inside = a && el.contains(a);
  const key = inside ? { action: a.dataset.action, group: a.dataset.group, kind: a.dataset.kind, app: a.dataset.app } : null;
  el.innerHTML = html;
  if (!key || !key.action) return;
  const sel =
    `[data-action="${CSS.escape(key.action)}"]` +
    (key.group ? `[data-group="${CSS.escape(key.group)}"]` : '') +
    (key.kind ? `[data-kind="${CSS.escape(key.kind)}"]` : '') +
    (key.app ? `[data-app="${CSS.escape(key.app)}"]` : '');
  el.querySelector(sel)?.focus({ preventScroll: true });
}

// Redraws the changing parts in place.
export function patchConnect() {
  if (typeof document === 'undefined' || !document.querySelector('.connect-section')) return;
  for (const g of groups()) {
    const id = g.id;
    swap(document.querySelector(`[data-who="${id}"]`), whoMarkup(g));
    swap(document.querySelector(`[data-ways="${id}"]`), waysOf(g).map((w) => connectButton(g, w)).join(''));
    swap(document.getElementById(`note-${id}`), importNote(g));
  }
  swap(document.getElementById('all-slot'), allButton());
  swap(document.getElementById('all-card-slot'), allCard());
  for (const w of WAYS) swap(document.getElementById(`results-${w}`), resultLine(w));
  patchNotices();
  patchOpenModels();
}

hooks.patch = patchConnect;

// ---------------------------------------------------------------------------
// Actions

const gid = (el) => Number(el.dataset.group) || 0;

export const connectActions = {
  connect: (el) => {
    if (busyTone()) return;
    connect(gid(el), el.dataset.kind, '', false, {});
  },
  'connect-all': () => confirmAll(),
  'connect-all-confirmed': () => {
    closeDialog();
    connectAll();
  },
  'all-card-seen': () => {
    if (cs.allDone) cs.allDone.seen = true;
    patchConnect();
    document.getElementById('connect-all')?.focus();
  },
  install: (el) => startInstall(el.dataset.app),
  'install-cancel': (el) => cancelInstall(el.dataset.app),
  'import-note-seen': (el) => {
    const res = cs.results.work[gid(el)];
    if (res) res.seen = true;
    patchConnect();
    document.querySelector(`[data-action="connect"][data-group="${gid(el)}"][data-kind="work"]`)?.focus();
  },
  'recreate-key': (el) => confirmRecreate(gid(el), el.dataset.kind || 'work'),
  'recreate-confirmed': (el) => {
    closeDialog();
    connect(gid(el), el.dataset.kind || 'work', el.dataset.model || '', true, { recreate: true });
  },
  download: () => {
    closeDialog();
    open('magpie-download');
  },
  'cherry-download': () => open('cherry-download'),
  'draw-replace': (el) => {
    closeDialog();
    connect(gid(el), 'draw', el.dataset.model || '', true, {});
  },
  'cherry-cancel': () => {
    cs.cherryFor = 0;
    renderInPlace();
  },
  'upgrade-magpie': () => confirmUpgrade(0),
  'upgrade-confirmed': (el) => {
    closeDialog();
    cs.upgrade = true;
    cs.afterUpgrade = gid(el);
    startInstall('magpie');
  },
};

export const page = {
  name: 'connect',
  tab: 'nav.connect',
  view: connectView,
  actions: { ...connectActions, ...modelActions, ...toolActions },
  input: (e) => modelInput(e),
  menus: { 'model-menu': (menu) => fillModelMenu(menu) },
  busy: () => !!cs.busy || cs.all,
  installing: (installs) => followInstalls(installs),
  sessionEnded: () => {
    resetConnect();
    endLinkWatch();
  },
};

export { patchModels };
