// The usage page: what the last seven days cost. Four figures, a seven-day column
// chart (cost, requests or tokens) split by the top five models, the models ranked by
// spend, and the latest requests with their latency. The chart is SVG drawn here;
// every series has its own fill pattern as well as its shade, so it reads without
// colour, and the hover panel names every value.
import { call, esc, icon, logo, usd, ago } from './base.js';
import { t, fmtTokens, fmtCount, fmtDurationMs, fmtWeekday, fmtMonthDay } from './i18n.js';
import { state, render, renderInPlace, refresh, open } from './shell.js';
import { pageHead, applyCss } from './figures.js';
import { num, costText, failText, codeOf } from './money.js';

export const DAYS = 7;
export const TOP_SERIES = 5;
export const MODELS_SHOWN = 8;
export const RECENT = 8;
export const FRESH_MS = 5 * 60 * 1000;
export const REREAD_MS = 60 * 1000;
const PARTS = ['stats', 'trend', 'models', 'requests'];

// ---------------------------------------------------------------------------
// Vendors and shades

export const VENDORS = [
  { id: 'claude', name: 'Claude', logo: 'anthropic', test: (m) => m.includes('claude') },
  {
    id: 'openai',
    name: 'OpenAI',
    logo: 'openai',
    test: (m) =>
      ['openai', 'gpt', 'codex', 'dall-e', 'chatgpt', 'whisper', 'tts', 'text-embedding'].some((w) => m.includes(w)) || /^o\d/.test(m),
  },
  { id: 'gemini', name: 'Gemini', logo: 'gemini', test: (m) => ['gemini', 'imagen', 'veo'].some((w) => m.includes(w)) },
  { id: 'grok', name: 'Grok', logo: 'grok', test: (m) => m.includes('grok') },
];
const OTHER = { id: 'other', name: '', logo: '', test: () => true };

export function vendorOf(model) {
  const m = String(model ?? '').toLowerCase();
  return VENDORS.find((v) => v.test(m)) || OTHER;
}

export const vendorRank = (id) => {
  const i = VENDORS.findIndex((v) => v.id === id);
  return i < 0 ? VENDORS.length : i;
};

const vendorName = (v) => (v.id === 'other' ? t('usage.otherVendor') : v.name);

const SHADES = [100, 68, 48, 34, 24];
export const shadeFor = (vendorId, rankInVendor) =>
  `color-mix(in srgb, var(--vendor-${vendorId}) ${SHADES[Math.min(rankInVendor, SHADES.length - 1)]}%, var(--card))`;

// The fill patterns that tell series apart without colour, one per series position.
const PATTERNS = [
  '',
  '<path d="M0 6L6 0" stroke-width="1.3"/>',
  '<circle cx="3" cy="3" r="1.1"/>',
  '<path d="M0 3H6" stroke-width="1.2"/>',
  '<path d="M0 0L6 6M6 0L0 6" stroke-width="1"/>',
];

// ---------------------------------------------------------------------------
// Measures

export const MEASURES = ['cost', 'requests', 'tokens'];

export function measureValue(measure, row) {
  if (!row) return 0;
  if (measure === 'requests') return num(row.requests);
  if (measure === 'tokens') return num(row.total_tokens);
  return num(row.actual_cost ?? row.cost);
}

// A counted text: the plural form chosen by the number, the number written the
// locale's way (1 820 in Russian, 1,820 in English).
export function countText(key, value) {
  return t(key, { count: num(value) }).replace(/\{n\}/g, fmtCount(num(value)));
}

export function measureText(measure, value) {
  if (measure === 'requests') return countText('usage.requestsCount', value);
  if (measure === 'tokens') return fmtTokens(value);
  return costText(value);
}

// ---------------------------------------------------------------------------
// Dates

const pad2 = (n) => String(n).padStart(2, '0');
export const ymd = (d) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;

export function rangeFor(now = new Date()) {
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const start = new Date(end.getFullYear(), end.getMonth(), end.getDate() - (DAYS - 1));
  const range = { start_date: ymd(start), end_date: ymd(end) };
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    if (zone) range.timezone = zone;
  } catch {
    /* no zone name on this platform */
  }
  return range;
}

// One entry per day from the start, seven in all; a day the site left out has no point.
export function fillDays(points, startDate) {
  const byDay = new Map();
  for (const p of Array.isArray(points) ? points : []) {
    const key = String(p?.date ?? '').slice(0, 10);
    if (key && !byDay.has(key)) byDay.set(key, p);
  }
  const [y, m, d] = String(startDate).split('-').map(Number);
  const out = [];
  for (let i = 0; i < DAYS; i++) {
    const day = new Date(y, m - 1, d + i);
    const date = ymd(day);
    out.push({ date, weekday: day.getDay(), point: byDay.get(date) || null });
  }
  return out;
}

// ---------------------------------------------------------------------------
// Figures

export function runway(balance, trend) {
  const spent = (trend || []).reduce((sum, day) => sum + num(day.point?.actual_cost), 0);
  const daily = spent / DAYS;
  if (!(daily > 0)) return { key: 'usage.runwayNone' };
  const days = num(balance) / daily;
  if (days >= 365) return { key: 'usage.runwayOverYear' };
  return { key: 'usage.runwayDays', n: Math.max(1, Math.round(days)) };
}

// The top models by spend that get their own series, ordered for stacking.
export function topModels(models) {
  return [...(Array.isArray(models) ? models : [])]
    .sort((a, b) => measureValue('cost', b) - measureValue('cost', a))
    .slice(0, TOP_SERIES);
}

export function buildSeries(top, trends, startDate) {
  const perVendor = new Map();
  const series = top.map((m, spendRank) => {
    const vendor = vendorOf(m.model);
    const rank = perVendor.get(vendor.id) || 0;
    perVendor.set(vendor.id, rank + 1);
    return { model: m.model, vendor, shade: shadeFor(vendor.id, rank), days: fillDays(trends[spendRank], startDate), order: vendorRank(vendor.id) * 100 + spendRank };
  });
  series.sort((a, b) => a.order - b.order);
  series.forEach((s, i) => {
    s.pattern = i;
  });
  return series;
}

// The columns of the chart: per day its value, height (percent) and stacked segments.
export function columns(days, series, measure) {
  const values = days.map((d) => measureValue(measure, d.point));
  const max = Math.max(0, ...values);
  return days.map((day, i) => {
    const value = values[i];
    const height = max === 0 ? 0 : Math.max(value > 0 ? 3 : 0, Math.round((value / max) * 100));
    const segments = [];
    if (series && series.length) {
      let sum = 0;
      for (const s of series) {
        const v = measureValue(measure, s.days[i]?.point);
        sum += v;
        if (v > 0) segments.push({ series: s, value: v });
      }
      const rest = value - sum;
      if (rest > value * 0.005 && rest > 0) segments.push({ series: null, value: rest });
    } else if (value > 0) {
      segments.push({ series: null, value, whole: true });
    }
    return { day, value, height, segments };
  });
}

export function share(value, total) {
  return Math.round((num(value) / (num(total) || 1)) * 100);
}

export const totalTokens = (r) => num(r?.input_tokens) + num(r?.output_tokens) + num(r?.cache_creation_tokens) + num(r?.cache_read_tokens);

// Latency bands of a whole request and of its first token (seconds).
export function band(ms, firstToken = false) {
  const s = num(ms) / 1000;
  const [bad, slow, warn] = firstToken ? [60, 30, 10] : [300, 180, 60];
  if (s >= bad) return 'bad';
  if (s >= slow) return 'slow';
  if (s >= warn) return 'warn';
  return 'good';
}

// Where the hover panel goes: right of the column when it fits, else left, never
// nearer than 8 px to the card's edges.
export function panelLeft(colLeft, colWidth, panelWidth, cardWidth, edge = 8) {
  const right = colLeft + colWidth + 6;
  if (right + panelWidth <= cardWidth - edge) return right;
  const left = colLeft - 6 - panelWidth;
  return Math.max(edge, Math.min(left, cardWidth - edge - panelWidth));
}

// ---------------------------------------------------------------------------
// State and loading

export let usage = null;
let measureKept = 'cost';

function fresh() {
  return {
    at: Date.now(),
    range: rangeFor(),
    measure: measureKept,
    open: false,
    errors: {},
    pending: new Set(PARTS),
    stats: null,
    balance: null,
    trend: null,
    models: null,
    requests: null,
    series: null,
  };
}

function query(range, part, extra = {}) {
  const q = new URLSearchParams({ part, start_date: range.start_date, end_date: range.end_date });
  if (range.timezone) q.set('timezone', range.timezone);
  for (const [k, v] of Object.entries(extra)) q.set(k, String(v));
  return `/local/usage?${q}`;
}

export async function loadUsage() {
  const u = fresh();
  usage = u;
  patchUsage();
  await Promise.all(
    PARTS.map(async (part) => {
      try {
        const v = await call('GET', query(u.range, part, part === 'requests' ? { limit: RECENT } : {}));
        if (usage !== u) return;
        if (part === 'stats') {
          u.stats = v?.stats || {};
          u.balance = typeof v?.balance === 'number' ? v.balance : null;
        } else if (part === 'trend') u.trend = fillDays(v?.trend, u.range.start_date);
        else if (part === 'models') u.models = Array.isArray(v?.models) ? v.models : [];
        else u.requests = Array.isArray(v?.requests) ? v.requests : [];
      } catch (e) {
        if (usage !== u) return;
        u.errors[part] = e;
      }
      u.pending.delete(part);
      patchUsage();
    }),
  );
  if (usage !== u) return;
  if (Object.values(u.errors).some((e) => codeOf(e) === 'login_required')) {
    await refresh();
    render(true);
    return;
  }
  if (!u.trend || !u.models || !u.models.length) return;
  const top = topModels(u.models);
  let trends;
  try {
    trends = await Promise.all(top.map((m) => call('GET', query(u.range, 'trend', { model: m.model })).then((v) => v?.trend || [])));
  } catch {
    return; // no split: the chart stays whole
  }
  if (usage !== u) return;
  u.series = buildSeries(top, trends, u.range.start_date);
  patchUsage();
}

function shouldLoad(maxAge) {
  return !usage || Date.now() - usage.at >= maxAge;
}

// ---------------------------------------------------------------------------
// Views

function balanceNow(u) {
  if (typeof u?.balance === 'number') return u.balance;
  const b = state.snap?.user?.balance;
  return typeof b === 'number' ? b : 0;
}

function kpi(label, value, sub, extra = '') {
  return (
    `<div class="card kpi"><span class="figure-label">${esc(label)}</span><span class="kpi-value">${esc(value)}</span>` +
    `${sub ? `<span class="kpi-sub">${esc(sub)}</span>` : ''}${extra}</div>`
  );
}

function kpisHTML(u) {
  const s = u.stats || {};
  const loading = u.pending.has('stats');
  const bal = balanceNow(u);
  const run = u.trend ? runway(bal, u.trend) : null;
  const last = u.trend ? u.trend[u.trend.length - 1]?.point : null;
  const todayCost = last ? num(last.actual_cost) : s.today_actual_cost != null ? num(s.today_actual_cost) : null;
  const todayReq = last ? num(last.requests) : num(s.today_requests);
  const todayTok = last ? num(last.total_tokens) : num(s.today_tokens);
  const reqTok = (r, tk) => t('usage.reqAndTokens', { requests: countText('usage.requestsCount', r), tokens: fmtTokens(tk) });
  const dash = loading ? '…' : '—';
  let html =
    kpi(t('usage.kpiBalance'), usd(bal), run ? t(run.key, { n: run.n, count: run.n }) : '', `<button type="button" class="link kpi-link" data-nav="wallet">${esc(t('connect.topUpBtn'))}</button>`) +
    kpi(t('usage.kpiToday'), todayCost == null ? dash : costText(todayCost), u.trend || u.stats ? reqTok(todayReq, todayTok) : '') +
    kpi(
      t('usage.kpiTotal'),
      u.stats ? costText(s.total_actual_cost) : dash,
      u.stats ? countText('usage.totalRequests', s.total_requests) : '',
    ) +
    kpi(
      t('usage.kpiKeys'),
      u.stats ? fmtCount(num(s.total_api_keys)) : dash,
      u.stats ? `${t('usage.keysActive', { active: fmtCount(num(s.active_api_keys)) })} · ${t('usage.keysNote')}` : '',
    );
  html = `<div class="kpis" role="group" aria-label="${esc(t('usage.kpisAria'))}">${html}</div>`;
  if (u.errors.stats) html += `<p class="panel-error" role="alert">${icon('info', 13)}${esc(t('usage.errStats'))} · ${esc(failText(u.errors.stats))}</p>`;
  return html;
}

// The plot is drawn in a 700 x 150 box stretched to the card; the words around it
// (values, weekdays) are page text, so they keep their size at any width.
const SVG_W = 700;
const SVG_H = 150;
const TOP_PAD = 4;

function segmentFill(seg) {
  if (!seg.series) return { fill: 'var(--chart-other)', pattern: seg.whole ? '' : 'other' };
  return { fill: seg.series.shade, pattern: seg.series.pattern ? `p${seg.series.pattern}` : '' };
}

function patternDefs(series, id) {
  const defs = (series || [])
    .filter((s) => s.pattern)
    .map(
      (s) =>
        `<pattern id="${id}-p${s.pattern}" width="6" height="6" patternUnits="userSpaceOnUse">` +
        `<rect width="6" height="6" fill="${s.shade}"/><g stroke="var(--card)" fill="var(--card)" opacity="0.75">${PATTERNS[s.pattern]}</g></pattern>`,
    );
  defs.push(
    `<pattern id="${id}-other" width="6" height="6" patternUnits="userSpaceOnUse"><rect width="6" height="6" fill="var(--chart-other)"/>` +
      `<path d="M0 6L6 0" stroke="var(--card)" stroke-width="0.8" opacity="0.8"/></pattern>`,
  );
  return `<defs>${defs.join('')}</defs>`;
}

function swatch(fill, pattern, id) {
  return (
    `<svg class="swatch" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">` +
    `<rect width="12" height="12" rx="3" fill="${pattern ? `url(#${id}-${pattern})` : fill}"/></svg>`
  );
}

function dayLabel(col, i) {
  return i === DAYS - 1 ? t('time.today') : fmtWeekday(col.day.weekday);
}

function chartSVG(u, cols) {
  const id = 'uc';
  const colW = SVG_W / DAYS;
  const barW = Math.min(46, colW * 0.56);
  const plotH = SVG_H - TOP_PAD;
  const maxIndex = cols.reduce((best, c, i) => (c.value > cols[best].value ? i : best), 0);
  let bars = '';
  let labels = '';
  let axis = '';
  cols.forEach((c, i) => {
    const x = i * colW + (colW - barW) / 2;
    const h = (c.height / 100) * plotH;
    let y = TOP_PAD + plotH;
    let segs = '';
    const total = c.segments.reduce((s, g) => s + g.value, 0) || 1;
    c.segments.forEach((seg, k) => {
      const sh = (seg.value / total) * h;
      y -= sh;
      const { fill, pattern } = segmentFill(seg);
      const top = k === c.segments.length - 1;
      segs += `<rect x="${x.toFixed(1)}" y="${y.toFixed(1)}" width="${barW.toFixed(1)}" height="${Math.max(0, sh - (top ? 0 : 1)).toFixed(1)}" fill="${pattern ? `url(#${id}-${pattern})` : fill}"/>`;
    });
    if (!c.segments.length) {
      segs = `<rect x="${x.toFixed(1)}" y="${(TOP_PAD + plotH - 2).toFixed(1)}" width="${barW.toFixed(1)}" height="2" fill="var(--line)"/>`;
    }
    const center = `${(((i + 0.5) / DAYS) * 100).toFixed(3)}%`;
    if (c.value > 0 && (i === maxIndex || i === DAYS - 1)) {
      labels += `<span class="bar-value" data-css="left:${center};bottom:${c.height}%">${esc(measureText(u.measure, c.value))}</span>`;
    }
    axis += `<span class="bar-axis${i === DAYS - 1 ? ' is-today' : ''}">${esc(dayLabel(c, i))}</span>`;
    const aria = `${fmtMonthDay(c.day.date)} ${dayLabel(c, i)}: ${c.value > 0 ? measureText(u.measure, c.value) : t('usage.dayNoUsage')}`;
    bars +=
      `<g class="bar-col" data-day="${i}" tabindex="0" role="img" aria-label="${esc(aria)}">` +
      `<rect class="bar-hit" x="${(i * colW).toFixed(1)}" y="0" width="${colW.toFixed(1)}" height="${SVG_H}" fill="transparent"/>${segs}</g>`;
  });
  return (
    `<div class="chart-plot"><svg class="usage-chart-svg" viewBox="0 0 ${SVG_W} ${SVG_H}" preserveAspectRatio="none" role="group" aria-label="${esc(t('usage.chartAria'))}">` +
    `${patternDefs(u.series, id)}<line x1="0" x2="${SVG_W}" y1="${SVG_H - 0.5}" y2="${SVG_H - 0.5}" stroke="var(--line)"/>${bars}</svg>` +
    `<div class="bar-values" aria-hidden="true">${labels}</div>` +
    `${cols.every((c) => !(c.value > 0)) ? `<p class="chart-empty">${esc(t('usage.noRequests'))}</p>` : ''}</div>` +
    `<div class="chart-axis" aria-hidden="true">${axis}</div>`
  );
}

function legendHTML(u, cols) {
  if (!u.series || !u.series.length) return '';
  const groups = [];
  for (const s of u.series) {
    let g = groups.find((x) => x.vendor.id === s.vendor.id);
    if (!g) groups.push((g = { vendor: s.vendor, items: [] }));
    g.items.push(s);
  }
  const other = cols.some((c) => c.segments.some((seg) => !seg.series));
  return (
    `<ul class="usage-legend" aria-label="${esc(t('usage.legendAria'))}">` +
    groups
      .map(
        (g) =>
          `<li class="legend-vendor">${g.vendor.logo ? logo(g.vendor.logo) : ''}<span class="legend-vendor-name">${esc(vendorName(g.vendor))}</span>` +
          g.items.map((s) => `<span class="legend-item">${swatch(s.shade, s.pattern ? `p${s.pattern}` : '', 'uc')}<span>${esc(s.model)}</span></span>`).join('') +
          `</li>`,
      )
      .join('') +
    (other ? `<li class="legend-vendor"><span class="legend-item">${swatch('var(--chart-other)', 'other', 'uc')}<span>${esc(t('usage.otherModels'))}</span></span></li>` : '') +
    `</ul>`
  );
}

function chartHTML(u) {
  const measures =
    `<div class="segmented" role="radiogroup" aria-label="${esc(t('usage.measureAria'))}">` +
    MEASURES.map(
      (m) =>
        `<button type="button" class="seg${u.measure === m ? ' is-current' : ''}" role="radio" aria-checked="${u.measure === m}" data-action="usage-measure" data-measure="${m}">${esc(
          t(`usage.measure.${m}`),
        )}</button>`,
    ).join('') +
    `</div>`;
  let heading;
  let body;
  if (u.errors.trend) {
    heading = t('usage.lastDays', { n: DAYS });
    body = `<p class="panel-error" role="alert">${icon('info', 13)}${esc(t('usage.errTrend'))} · ${esc(failText(u.errors.trend))}</p>`;
  } else if (!u.trend) {
    heading = t('usage.loading');
    body = `<div class="chart-skeleton" aria-hidden="true"></div>`;
  } else {
    const cols = columns(u.trend, u.series, u.measure);
    const sum = cols.reduce((s, c) => s + c.value, 0);
    const reqs = u.trend.reduce((s, d) => s + num(d.point?.requests), 0);
    heading =
      t('usage.daysSum', { total: measureText(u.measure, sum) }) +
      (u.measure === 'requests' ? '' : t('usage.daysReqPart', { requests: countText('usage.requestsCount', reqs) }));
    body = `<div class="usage-chart" id="usage-chart">${chartSVG(u, cols)}<div class="chart-panel" id="chart-panel" hidden></div></div>${legendHTML(u, cols)}`;
  }
  return (
    `<section class="card usage-chart-card" aria-labelledby="usage-chart-title"><div class="chart-head">` +
    `<h2 class="chart-title" id="usage-chart-title">${esc(heading)}</h2>${measures}</div>${body}</section>`
  );
}

function modelsHTML(u) {
  let body;
  if (u.errors.models) body = `<p class="panel-error" role="alert">${icon('info', 13)}${esc(t('common.readingFailed'))}</p>`;
  else if (!u.models) body = `<p class="loading-line">${icon('spinner', 13)}${esc(t('common.loading'))}</p>`;
  else if (!u.models.length) body = `<p class="quiet-line">${esc(t('usage.noModels'))}</p>`;
  else {
    const sorted = [...u.models].sort((a, b) => measureValue('cost', b) - measureValue('cost', a));
    const total = sorted.reduce((s, m) => s + measureValue('cost', m), 0);
    const perVendor = new Map();
    const shades = new Map();
    for (const m of sorted) {
      const v = vendorOf(m.model);
      const r = perVendor.get(v.id) || 0;
      perVendor.set(v.id, r + 1);
      shades.set(m, shadeFor(v.id, r));
    }
    const shown = u.open ? sorted : sorted.slice(0, MODELS_SHOWN);
    body =
      `<ul class="rows model-rows">` +
      shown
        .map((m) => {
          const v = vendorOf(m.model);
          const pct = share(measureValue('cost', m), total);
          return (
            `<li class="row model-row"><span class="row-logo">${v.logo ? logo(v.logo) : logo('layers')}</span>` +
            `<span class="row-main"><span class="row-title">${esc(m.model)}</span>` +
            `<span class="row-sub">${esc(
              t('usage.modelSub', { requests: countText('usage.requestsCount', m.requests), tokens: fmtTokens(m.total_tokens) }),
            )}</span>` +
            `<span class="share-bar" aria-hidden="true"><span data-css="width:${pct}%;background:${shades.get(m)}"></span></span></span>` +
            `<span class="row-end model-end"><span class="model-cost">${esc(costText(measureValue('cost', m)))}</span><span class="model-share">${pct}%</span></span></li>`
          );
        })
        .join('') +
      `</ul>`;
    if (sorted.length > MODELS_SHOWN) {
      body += `<button type="button" class="link expand-row" data-action="usage-expand" aria-expanded="${u.open}">${esc(
        u.open ? t('common.collapse') : t('usage.expandModels', { count: sorted.length }),
      )}</button>`;
    }
  }
  return `<section class="card usage-list" aria-labelledby="usage-models-title"><h2 class="list-title" id="usage-models-title">${esc(t('usage.topModels'))}</h2>${body}</section>`;
}

function requestsHTML(u) {
  let body;
  if (u.errors.requests) body = `<p class="panel-error" role="alert">${icon('info', 13)}${esc(t('common.readingFailed'))}</p>`;
  else if (!u.requests) body = `<p class="loading-line">${icon('spinner', 13)}${esc(t('common.loading'))}</p>`;
  else if (!u.requests.length) body = `<p class="quiet-line">${esc(t('usage.noRequests'))}</p>`;
  else {
    body =
      `<ul class="rows request-rows">` +
      u.requests
        .map((r) => {
          const v = vendorOf(r.model);
          let timing = '';
          if (r.duration_ms != null) {
            const b = band(r.duration_ms);
            timing = `<span class="latency band-${b}" title="${esc(t(`usage.band.${b}`))}"><span class="band-dot" aria-hidden="true"></span>${esc(fmtDurationMs(r.duration_ms))}<span class="visually-hidden"> (${esc(t(`usage.band.${b}`))})</span></span>`;
            if (r.first_token_ms != null) {
              const fb = band(r.first_token_ms, true);
              timing += ` <span class="latency band-${fb}" title="${esc(t(`usage.band.${fb}`))}">${esc(t('usage.firstToken', { time: fmtDurationMs(r.first_token_ms) }))}<span class="visually-hidden"> (${esc(t(`usage.band.${fb}`))})</span></span>`;
            }
          }
          const mine = r.mine === true ? `<span class="tag tag-mine" title="${esc(t('usage.thisComputerTitle'))}">${esc(t('usage.thisComputer'))}</span>` : '';
          return (
            `<li class="row request-row"><span class="row-logo">${v.logo ? logo(v.logo) : logo('layers')}</span>` +
            `<span class="row-main"><span class="row-title">${esc(r.model)}</span>` +
            `<span class="row-sub">${mine}${esc(ago(r.created_at))} · ${esc(fmtTokens(totalTokens(r)))}${timing ? ' · ' : ''}${timing}</span></span>` +
            `<span class="row-end model-cost">${esc(costText(r.actual_cost))}</span></li>`
          );
        })
        .join('') +
      `</ul>`;
  }
  return (
    `<section class="card usage-list" aria-labelledby="usage-req-title"><h2 class="list-title" id="usage-req-title">${esc(t('usage.recentRequests'))}` +
    ` <span class="list-sub">${esc(t('usage.recentSub', { n: RECENT }))}</span></h2>${body}` +
    `<button type="button" class="link expand-row" data-action="usage-on-site">${esc(t('usage.viewAllOnSite'))}${icon('external', 11)}</button></section>`
  );
}

function panelsHTML(u) {
  return {
    kpis: kpisHTML(u),
    chart: chartHTML(u),
    lists: `<div class="usage-lists">${modelsHTML(u)}${requestsHTML(u)}</div>`,
  };
}

function view() {
  const head = pageHead('usage.title') + `<p class="page-lede">${esc(t('usage.lede'))}</p>`;
  if (!usage) return head + `<p class="loading-line" role="status">${icon('spinner', 13)}${esc(t('usage.loading'))}</p>`;
  const p = panelsHTML(usage);
  return head + `<div id="usage-kpis">${p.kpis}</div><div id="usage-chart-slot">${p.chart}</div><div id="usage-lists">${p.lists}</div>`;
}

// Redraws the four panels in place, without a whole render.
export function patchUsage() {
  if (state.phase !== 'app' || state.screen !== 'usage' || !usage) return;
  const slots = { kpis: document.getElementById('usage-kpis'), chart: document.getElementById('usage-chart-slot'), lists: document.getElementById('usage-lists') };
  if (!slots.kpis || !slots.chart || !slots.lists) {
    renderInPlace();
    return;
  }
  const p = panelsHTML(usage);
  for (const k of Object.keys(slots)) slots[k].innerHTML = p[k];
  applyCss(document.getElementById('main'));
  wireChart();
}

// ---------------------------------------------------------------------------
// The hover panel

function panelHTML(u, i) {
  const day = u.trend[i];
  const value = measureValue(u.measure, day.point);
  let html = `<p class="chart-panel-day">${esc(fmtMonthDay(day.date))} · ${esc(i === DAYS - 1 ? t('time.today') : fmtWeekday(day.weekday))}</p>`;
  if (!(value > 0)) return html + `<p class="chart-panel-none">${esc(t('usage.dayNoUsage'))}</p>`;
  html += `<p class="chart-panel-total">${esc(measureText(u.measure, value))}</p>`;
  if (u.series && u.series.length) {
    const vendors = [];
    for (const s of u.series) {
      const v = measureValue(u.measure, s.days[i]?.point);
      let g = vendors.find((x) => x.vendor.id === s.vendor.id);
      if (!g) vendors.push((g = { vendor: s.vendor, value: 0, items: [] }));
      g.value += v;
      g.items.push({ s, v });
    }
    for (const g of vendors) {
      html += `<p class="chart-panel-vendor"><span>${esc(vendorName(g.vendor))}</span><span>${esc(t('usage.shareOfDay', { value: measureText(u.measure, g.value), share: share(g.value, value) }))}</span></p>`;
      for (const { s, v } of g.items) {
        html += `<p class="chart-panel-model">${swatch(s.shade, s.pattern ? `p${s.pattern}` : '', 'uc')}<span class="chart-panel-name">${esc(s.model)}</span><span>${esc(
          t('usage.shareOfDay', { value: measureText(u.measure, v), share: share(v, value) }),
        )}</span></p>`;
      }
    }
    const rest = value - u.series.reduce((sum, s) => sum + measureValue(u.measure, s.days[i]?.point), 0);
    if (rest > value * 0.005) {
      html += `<p class="chart-panel-model">${swatch('var(--chart-other)', 'other', 'uc')}<span class="chart-panel-name">${esc(t('usage.otherModels'))}</span><span>${esc(
        t('usage.shareOfDay', { value: measureText(u.measure, rest), share: share(rest, value) }),
      )}</span></p>`;
    }
  }
  return html;
}

function showPanel(col) {
  const chart = document.getElementById('usage-chart');
  const panelEl = document.getElementById('chart-panel');
  if (!chart || !panelEl || !usage?.trend) return;
  const i = Number(col.dataset.day);
  panelEl.innerHTML = panelHTML(usage, i);
  panelEl.hidden = false;
  const card = chart.getBoundingClientRect();
  const r = col.querySelector('.bar-hit').getBoundingClientRect();
  const width = panelEl.offsetWidth;
  panelEl.style.left = `${panelLeft(r.left - card.left, r.width, width, card.width)}px`;
  panelEl.style.top = `8px`;
}

function hidePanel() {
  const panelEl = document.getElementById('chart-panel');
  if (panelEl) panelEl.hidden = true;
}

function wireChart() {
  const chart = document.getElementById('usage-chart');
  if (!chart || chart.dataset.wired) return;
  chart.dataset.wired = '1';
  const over = (e) => {
    const col = e.target.closest?.('.bar-col');
    if (col) showPanel(col);
  };
  chart.addEventListener('mouseover', over);
  chart.addEventListener('focusin', over);
  chart.addEventListener('mouseleave', hidePanel);
  chart.addEventListener('focusout', (e) => {
    if (!chart.contains(e.relatedTarget)) hidePanel();
  });
}

// ---------------------------------------------------------------------------

export const page = {
  name: 'usage',
  tab: 'nav.usage',
  view,
  enter() {
    if (shouldLoad(FRESH_MS)) loadUsage();
  },
  refreshed() {
    if (shouldLoad(REREAD_MS)) loadUsage();
  },
  painted() {
    applyCss(document.getElementById('main'));
    wireChart();
  },
  actions: {
    'usage-on-site': () => open('site-usage'),
    'usage-measure': (el) => {
      if (!usage || !MEASURES.includes(el.dataset.measure)) return;
      usage.measure = el.dataset.measure;
      measureKept = usage.measure;
      patchUsage();
      document.querySelector(`[data-action="usage-measure"][data-measure="${usage.measure}"]`)?.focus();
    },
    'usage-expand': () => {
      if (!usage) return;
      usage.open = !usage.open;
      patchUsage();
      document.querySelector('[data-action="usage-expand"]')?.focus();
    },
  },
  sessionEnded() {
    usage = null;
    measureKept = 'cost';
  },
};
