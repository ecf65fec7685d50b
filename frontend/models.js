// The model list under a group row: the group's models with the site's and the
// official prices, switched on and off for the Magpie import and saved as the
// group's choice; and the pricing guide.
import { call, esc, icon } from './base.js';
import { t, localizePerUnit, localizeModelNote, localizeFxSource } from './i18n.js';
import { showDialog, showToast } from './shell.js';
import { cs, hooks, groups, groupById, snap, fxRate, money, pct, cutText, round4, failText } from './connect-state.js';
import { savingTag } from './saving.js';

export const SHOW_FIRST = 6;
export const SEARCH_AT = 8;

export const listOf = (gid) => cs.models.get(Number(gid)) || null;

export function onCount(m) {
  return (m?.list || []).filter((r) => !m.off.has(r.id)).length;
}

// A row's stored state differs from the panel's.
export function changed(m) {
  return (m?.list || []).some((r) => r.on === m.off.has(r.id));
}

export function matches(m) {
  const q = String(m?.query || '').trim().toLowerCase();
  const list = m?.list || [];
  return q ? list.filter((r) => String(r.id).toLowerCase().includes(q)) : list;
}

// The rows shown: every match while searching or unfolded, else the first six.
export function shownRows(m) {
  const searching = !!String(m?.query || '').trim();
  const rows = matches(m);
  return searching || m.all ? rows : rows.slice(0, SHOW_FIRST);
}

// ---------------------------------------------------------------------------
// Prices

const sig2 = (v) => String(Number(Number(v).toPrecision(2)));
// Small per-call prices keep two significant digits.
export const callMoney = (v) => (Math.abs(Number(v)) >= 1 ? money(v) : sig2(v));
const has = (v) => typeof v === 'number' && Number.isFinite(v);
const yuan = (v) => (has(v) ? `¥${money(v)}` : '—');
const dollars = (v) => (has(v) ? `$${money(v)}` : '—');
const pair = (a, b, f) => (has(a) || has(b) ? `${f(a)} / ${f(b)}` : '—');

// A price's unit in the page language, by the code the service sends beside its text.
export const unitLabel = (p) => localizePerUnit(p?.unit_code || '', p?.unit);

const isCall = (p) => has(p?.site_call);

// The cells of one price: official, rate, site, converted, cut (and the cut's "more").
export function priceCells(p, g) {
  const pricing = snap().pricing;
  const fx = fxRate();
  const topUp = Number(pricing?.top_up) || 0;
  const cell = { label: '', official: '—', rate: '', site: '—', cny: '—', cut: '', more: false, cache: null };
  if (!p) return cell;
  if (isCall(p)) {
    cell.label = unitLabel(p);
    const each = Array.isArray(p.each) && p.each.length ? p.each : [{ site: p.site_call }];
    cell.site = each.map((c) => `${c.tier ? `${c.tier} ` : ''}¥${callMoney(c.site)}`).join(' · ');
    cell.official = has(p.official_call) ? `$${callMoney(p.official_call)}` : '—';
    if (pricing) {
      cell.rate = has(p.rate) ? `${round2(p.rate)}×` : '';
      cell.cny = has(p.official_call) && fx ? `¥${callMoney(p.official_call * fx)}` : '—';
      if (p.official_call > 0 && fx) {
        const cut = 1 - p.site_call / (p.official_call * fx);
        cell.cut = cutText(cut, cut);
        cell.more = cut <= 0;
      }
    }
    return cell;
  }
  cell.label = t('models.inputOutput');
  cell.official = p.official_in > 0 ? pair(p.official_in, p.official_out, dollars) : '—';
  cell.site = pair(p.site_in, p.site_out, yuan);
  if (pricing) {
    if (p.official_in > 0) cell.rate = `${round2((p.site_in * topUp) / p.official_in)}×`;
    else if (g?.saving && has(g.saving.rate)) cell.rate = `${round2(g.saving.rate)}×`;
    if (p.official_in > 0 && fx) cell.cny = pair(p.official_in * fx, has(p.official_out) ? p.official_out * fx : undefined, yuan);
    const cuts = [];
    if (p.official_in > 0 && fx) cuts.push(1 - p.site_in / (p.official_in * fx));
    if (p.official_out > 0 && fx) cuts.push(1 - p.site_out / (p.official_out * fx));
    if (cuts.length) {
      cell.cut = cutText(Math.min(...cuts), Math.max(...cuts));
      cell.more = Math.max(...cuts) <= 0;
    }
  }
  const cacheKeys = ['site_cache_read', 'site_cache_write', 'official_cache_read', 'official_cache_write'];
  if (cacheKeys.some((k) => has(p[k]))) {
    const c = {
      label: t('models.cacheReadWrite'),
      official: pair(p.official_cache_read, p.official_cache_write, dollars),
      site: pair(p.site_cache_read, p.site_cache_write, yuan),
      writeTitle: has(p.site_cache_write_1h) ? t('models.cacheWrite1h', { price: `¥${money(p.site_cache_write_1h)}` }) : '',
      cny: '',
      cut: '',
      more: false,
    };
    if (pricing) {
      c.cny = fx ? pair(has(p.official_cache_read) ? p.official_cache_read * fx : undefined, has(p.official_cache_write) ? p.official_cache_write * fx : undefined, yuan) : '—';
      if (p.official_cache_read > 0 && has(p.site_cache_read) && fx) {
        const cut = 1 - p.site_cache_read / (p.official_cache_read * fx);
        c.cut = cutText(cut, cut);
        c.more = cut <= 0;
      }
    }
    cell.cache = c;
  }
  return cell;
}

const round2 = (n) => String(Number((Number(n) || 0).toFixed(2)));

// The tier tag's tooltip: this price's context, the longer tiers, and how they count.
export function tierTitle(p) {
  const lines = [t('models.tierTitle', { tier: p.tier })];
  for (const l of Array.isArray(p.longer) ? p.longer : []) {
    let line = t('models.tierLonger', { tier: l.tier, inPrice: money(l.site_in), outPrice: money(l.site_out) });
    if (has(l.site_cache_read)) line += t('models.tierLongerCache', { price: money(l.site_cache_read) });
    lines.push(line);
  }
  if (p.basis === 'marginal') lines.push(t('models.tierMarginal'));
  else if (p.basis === 'whole_request') lines.push(t('models.tierWhole'));
  return lines.join('\n');
}

// ---------------------------------------------------------------------------
// The panel

const priced = (m) => (m.list || []).some((r) => !!r.price);

function headRow() {
  const pricing = snap().pricing;
  const th = (text, sub = '') => `<span class="mcell" role="columnheader">${esc(text)}${sub ? `<small>${esc(sub)}</small>` : ''}</span>`;
  if (!pricing) return `<div class="mrow mhead is-short" role="row">${th(t('models.colModel'))}${th(t('models.colOfficial'))}${th(t('models.colSite'))}</div>`;
  const fx = fxRate();
  return (
    `<div class="mrow mhead" role="row">${th(t('models.colModel'))}${th(t('models.colOfficial'), t('models.colOfficialSub'))}` +
    `${th(t('models.colRate'))}${th(t('models.colSite'), `¥1 = $${round4(pricing.top_up)}`)}` +
    `${th(t('models.colCny'), `$1 = ¥${round4(fx)}`)}${th(t('models.colCut'), t('models.colCutSub'))}</div>`
  );
}

function cellsMarkup(c, short) {
  const cell = (v, cls = '', title = '') => `<span class="mcell ${cls}" role="cell"${title ? ` title="${esc(title)}"` : ''}>${esc(v)}</span>`;
  if (short) return cell(c.official, 'num') + cell(c.site, 'num', c.writeTitle || '');
  return (
    cell(c.official, 'num') +
    cell(c.rate, 'num') +
    cell(c.site, 'num', c.writeTitle || '') +
    cell(c.cny, 'num') +
    cell(c.cut, `num cut${c.more ? ' more' : ''}`)
  );
}

function modelRow(gid, r) {
  const m = listOf(gid);
  const on = !m.off.has(r.id);
  const p = r.price || null;
  const g = groupById(gid);
  const short = !snap().pricing;
  const c = priceCells(p, g);
  const tier = p && p.tier ? `<span class="tag tier-tag" title="${esc(tierTitle(p))}">${esc(p.tier)}</span>` : '';
  const note = p && p.note ? `<span class="model-note">${esc(localizeModelNote(p.note_code || '', p.note))}</span>` : '';
  const toggle =
    `<button type="button" class="model-toggle" role="switch" aria-checked="${on}" data-action="model-toggle" data-group="${gid}" ` +
    `data-model="${esc(r.id)}"><span class="tick">${on ? icon('check', 12) : ''}</span><span class="model-id">${esc(r.id)}</span></button>`;
  let out =
    `<div class="mrow${on ? '' : ' is-off'}" role="row"><span class="mcell mname" role="cell">${toggle}${tier}${note}` +
    `${p ? `<small class="plabel">${esc(c.label)}</small>` : ''}</span>${p ? cellsMarkup(c, short) : `<span class="mcell" role="cell"></span>`}</div>`;
  if (p && c.cache) {
    out += `<div class="mrow mcache" role="row"><span class="mcell mname" role="cell"><small class="plabel">${esc(c.cache.label)}</small></span>${cellsMarkup(
      c.cache,
      short,
    )}</div>`;
  }
  return out;
}

function listMarkup(gid) {
  const m = listOf(gid);
  const rows = shownRows(m);
  const body = rows.length ? rows.map((r) => modelRow(gid, r)).join('') : `<p class="models-empty">${esc(t('models.notFound'))}</p>`;
  const searching = !!String(m.query || '').trim();
  const fold =
    !searching && m.list.length > SHOW_FIRST
      ? `<button type="button" class="btn btn-small btn-quiet models-fold" data-action="models-fold" data-group="${gid}" aria-expanded="${!!m.all}">${esc(
          m.all ? t('common.collapse') : t('models.expandAll', { count: m.list.length }),
        )}</button>`
      : '';
  return `<div class="mgrid" role="table" aria-label="${esc(t('connect.groupModelsAria', { group: groupById(gid)?.name || '' }))}">${priced(m) ? headRow() : ''}${body}</div>${fold}`;
}

function footer(gid) {
  const m = listOf(gid);
  const count = onCount(m);
  if (!changed(m) && count > 0) return '';
  const busy = !!cs.busy && Number(cs.busy.groupId) === gid;
  const hint = count === 0 ? t('models.pickAtLeastOne') : m.plaza ? t('models.hintPlaza') : t('models.hintReimport');
  const label = busy || m.saving ? t('models.applyBusy') : m.plaza ? t('models.applyPlaza') : t('models.applyReimport');
  const disabled = count === 0 || busy || m.saving || !!cs.busy || cs.all;
  return (
    `<div class="models-foot"><span class="models-hint">${esc(hint)}</span>` +
    `<button type="button" class="btn btn-small btn-primary" data-action="models-apply" data-group="${gid}"${disabled ? ' disabled' : ''}` +
    `${busy || m.saving ? ' aria-busy="true"' : ''}>${busy || m.saving ? icon('spinner', 13) : ''}${esc(label)}</button></div>`
  );
}

export function modelsPanel(gid) {
  gid = Number(gid);
  const m = listOf(gid);
  if (!m || m.loading) return `<p class="models-status" role="status">${icon('spinner', 13)}${esc(t('models.loading'))}</p>`;
  if (m.error) {
    return (
      `<div class="models-status" role="alert"><span>${esc(failText(m.error))}</span>` +
      `<button type="button" class="btn btn-small" data-action="models-retry" data-group="${gid}">${icon('redo', 13)}${esc(t('common.retry'))}</button></div>`
    );
  }
  if (m.needsKey) return `<p class="models-status">${esc(t('models.needsKey'))}</p>`;
  const list = m.list || [];
  const units = [];
  if (list.some((r) => r.price && !isCall(r.price))) units.push(t('models.perMillion'));
  if (list.some((r) => r.price && r.price.unit)) units.push(t('models.imageVideoUnit'));
  const search =
    list.length > SEARCH_AT
      ? `<div class="field models-search-field"><input type="search" class="models-search" id="models-search-${gid}" data-group="${gid}" value="${esc(
          m.query || '',
        )}" placeholder="${esc(t('models.searchPlaceholder'))}" aria-label="${esc(t('models.searchAria', { group: groupById(gid)?.name || '' }))}"></div>`
      : '';
  return (
    `<p class="models-note">${esc(t(m.plaza ? 'models.notePlaza' : 'models.note'))}</p>` +
    `<div class="models-head"><span class="models-count" aria-live="polite">${esc(t('models.selected', { selected: onCount(m), total: list.length }))}</span>` +
    `${units.length ? `<span class="models-units">${esc(units.join(' · '))}</span>` : ''}` +
    `<span class="models-bulk"><button type="button" class="btn btn-small btn-quiet" data-action="models-all" data-group="${gid}">${esc(t('models.selectAll'))}</button>` +
    `<button type="button" class="btn btn-small btn-quiet" data-action="models-none" data-group="${gid}">${esc(t('models.selectNone'))}</button></span></div>` +
    search +
    `<div class="models-list" data-list="${gid}">${listMarkup(gid)}</div>` +
    `<div class="models-foot-slot" data-foot="${gid}">${footer(gid)}</div>`
  );
}

// Where the focus was inside a panel, to put it back after a redraw.
function focusKey(region) {
  const a = document.activeElement;
  if (!a || !region.contains(a)) return null;
  return { action: a.dataset.action, model: a.dataset.model, id: a.id };
}

function refocus(region, key) {
  if (!key) return;
  let el = key.id ? document.getElementById(key.id) : null;
  if (!el && key.action) {
    el = region.querySelector(`[data-action="${CSS.escape(key.action)}"]${key.model ? `[data-model="${CSS.escape(key.model)}"]` : ''}`);
  }
  el?.focus({ preventScroll: true });
}

// Redraws one open panel and its toggle.
export function patchModels(gid) {
  gid = Number(gid);
  const region = document.getElementById(`models-${gid}`);
  const toggle = document.querySelector(`[data-action="toggle-models"][data-group="${gid}"]`);
  const isOpen = cs.open.has(gid);
  if (toggle) {
    toggle.setAttribute('aria-expanded', String(isOpen));
    toggle.title = t(isOpen ? 'connect.toggleModelsOpen' : 'connect.toggleModelsClosed');
  }
  if (!region) return;
  const key = focusKey(region);
  region.hidden = !isOpen;
  region.innerHTML = isOpen ? modelsPanel(gid) : '';
  refocus(region, key);
}

// Only the list, the count and the footer: typing in the search field keeps its place.
export function patchModelList(gid) {
  gid = Number(gid);
  const region = document.getElementById(`models-${gid}`);
  if (!region || !listOf(gid)) return;
  const key = focusKey(region);
  const list = region.querySelector(`[data-list="${gid}"]`);
  if (list) list.innerHTML = listMarkup(gid);
  const foot = region.querySelector(`[data-foot="${gid}"]`);
  if (foot) foot.innerHTML = footer(gid);
  const count = region.querySelector('.models-count');
  const m = listOf(gid);
  if (count) count.textContent = t('models.selected', { selected: onCount(m), total: m.list.length });
  if (key && key.id !== `models-search-${gid}`) refocus(region, key);
}

export async function loadModels(gid) {
  gid = Number(gid);
  const prev = listOf(gid);
  const m = { query: prev?.query || '', all: !!prev?.all, loading: true, off: new Set(), list: null };
  cs.models.set(gid, m);
  patchModels(gid);
  try {
    const got = await call('GET', `/local/models?group_id=${encodeURIComponent(gid)}`);
    const list = Array.isArray(got?.models) ? got.models : [];
    Object.assign(m, { loading: false, error: null, needsKey: got?.needs_key === true, plaza: got?.plaza === true, list });
    m.off = new Set(list.filter((r) => !r.on).map((r) => r.id));
  } catch (e) {
    Object.assign(m, { loading: false, error: e, list: null });
  }
  if (cs.models.get(gid) === m) patchModels(gid);
}

// Saves the panel's choice when it has one worth saving; false when that failed.
export async function keepChoice(gid) {
  gid = Number(gid);
  const m = listOf(gid);
  if (!m || !m.list || !changed(m) || onCount(m) === 0) return true;
  try {
    await call('POST', '/local/models', { group_id: gid, off: m.list.filter((r) => m.off.has(r.id)).map((r) => r.id) });
  } catch (e) {
    showToast(failText(e));
    return false;
  }
  for (const r of m.list) r.on = !m.off.has(r.id);
  return true;
}

// Every open panel (after an import, a language change or a snapshot read).
export function patchOpenModels() {
  for (const gid of cs.open) patchModels(gid);
}

// ---------------------------------------------------------------------------
// Pricing guide

const r2 = (n) => String(Number((Number(n) || 0).toFixed(2)));

export function pricingExample() {
  const list = groups().filter((g) => g.saving);
  const exact = list.find((g) => !g.saving.estimated && g.saving.low === g.saving.high);
  const g = exact || list[0];
  const p = snap().pricing;
  if (!g || !p) return null;
  const rate = Number(g.saving.rate) || 0;
  const topUp = Number(p.top_up) || 0;
  const fx = Number(p.usd_cny) || 0;
  const balance = 20 * rate;
  const paid = topUp ? balance / topUp : 0;
  const official = 20 * fx;
  const shareOf = official ? paid / official : 0;
  return {
    group: g.name,
    rate: r2(rate),
    balance: r2(balance),
    topUp: round4(topUp),
    paid: r2(paid),
    official: r2(official),
    fx: round4(fx),
    share: r2(shareOf * 100),
    cut: pct(1 - shareOf),
  };
}

export function showPricingGuide() {
  const p = snap().pricing;
  if (!p) return;
  const date = p.fx_date ? t('pricing.fxDatePart', { date: p.fx_date }) : '';
  let body = `<p class="guide-fx">${esc(t('pricing.fxLine', { rate: round4(p.usd_cny), source: localizeFxSource(p.fx_source, p.fx_source), date }))}</p>`;
  const ex = pricingExample();
  if (ex) {
    // The step texts carry their own emphasis markup; every value put in is escaped.
    const safe = Object.fromEntries(Object.entries(ex).map(([k, v]) => [k, esc(v)]));
    body += `<ol class="guide-steps">${[1, 2, 3, 4].map((n) => `<li>${t(`pricing.step${n}`, safe)}</li>`).join('')}</ol>`;
  }
  body += `<p class="guide-note">${esc(t('pricing.perMillionDesc'))}</p>`;
  if (!p.plaza) body += `<p class="guide-note">${esc(t('pricing.noPlazaDesc'))}</p>`;
  const rows = groups()
    .filter((g) => g.saving)
    .map((g) => {
      const tag = savingTag(g);
      return (
        `<li class="guide-group"><span class="guide-name">${esc(g.name)}</span><span class="guide-rate">${esc(
          t('pricing.rowRate', { rate: round2(g.saving.rate) }) + (g.saving.estimated ? t('pricing.rowEst') : ''),
        )}</span>${tag}</li>`
      );
    })
    .join('');
  if (rows) body += `<ul class="guide-groups">${rows}</ul>`;
  showDialog(t('pricing.title'), body, `<button type="button" class="btn btn-primary" data-action="close-dialog">${esc(t('common.ok'))}</button>`);
}

// ---------------------------------------------------------------------------
// Actions

function panelOf(el) {
  const gid = Number(el.dataset.group);
  return { gid, m: listOf(gid) };
}

export const modelActions = {
  'pricing-help': () => showPricingGuide(),
  'toggle-models': (el) => {
    const gid = Number(el.dataset.group);
    if (cs.open.has(gid)) cs.open.delete(gid);
    else cs.open.add(gid);
    patchModels(gid);
    if (cs.open.has(gid) && !listOf(gid)) loadModels(gid);
  },
  'model-toggle': (el) => {
    const { gid, m } = panelOf(el);
    if (!m?.list) return;
    const id = el.dataset.model;
    if (m.off.has(id)) m.off.delete(id);
    else m.off.add(id);
    patchModelList(gid);
  },
  'models-all': (el) => {
    const { gid, m } = panelOf(el);
    if (!m?.list) return;
    for (const r of matches(m)) m.off.delete(r.id);
    patchModelList(gid);
  },
  'models-none': (el) => {
    const { gid, m } = panelOf(el);
    if (!m?.list) return;
    for (const r of matches(m)) m.off.add(r.id);
    patchModelList(gid);
  },
  'models-fold': (el) => {
    const { gid, m } = panelOf(el);
    if (!m) return;
    m.all = !m.all;
    patchModelList(gid);
  },
  'models-retry': (el) => loadModels(el.dataset.group),
  'models-apply': async (el) => {
    const { gid, m } = panelOf(el);
    if (!m?.list || onCount(m) === 0 || cs.busy || cs.all || m.saving) return;
    m.saving = true;
    patchModelList(gid);
    const saved = await keepChoice(gid);
    m.saving = false;
    if (!saved) {
      patchModelList(gid);
      return;
    }
    await hooks.connect(gid, 'work', '', false, {});
  },
};

// Typing in a search field filters its group's list.
export function modelInput(e) {
  const el = e.target;
  if (!el?.classList?.contains('models-search')) return false;
  const m = listOf(el.dataset.group);
  if (!m) return true;
  m.query = el.value;
  patchModelList(el.dataset.group);
  return true;
}
