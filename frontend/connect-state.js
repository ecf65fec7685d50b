// What the connect page, its model lists, its install notices and its local tools
// share: the page's own slice of state, the snapshot readers they all draw from, and
// the few number forms they print. It imports only the shell, base and i18n, so every
// module of the page can import it without closing a circle.
import { t, fmtDecimal } from './i18n.js';
import { state } from './shell.js';

// The ways a group can be connected, in the order they are shown.
export const WAYS = ['work', 'draw', 'image'];

export const KIND = {
  work: { app: 'Magpie', notice: 'engine-notice', logo: 'magpie' },
  draw: { app: 'Magpie Image', notice: 'engine-notice', logo: 'magpie-image' },
  image: { app: 'Cherry Studio', notice: 'cherry-notice', logo: 'cherry' },
};

export const APPS = {
  magpie: { name: 'Magpie', notice: 'engine-notice', logo: 'magpie', download: 'download', target: 'magpie-download' },
  cherry: { name: 'Cherry Studio', notice: 'cherry-notice', logo: 'cherry', download: 'cherry-download', target: 'cherry-download' },
};

const emptyResults = () => ({ work: {}, image: {}, draw: {} });

// The page's slice. `results[way][groupId]` is the outcome of that way's last call:
// { conn, error (a BridgeError or null), missing, single, seen }.
export const cs = {
  busy: null, // { groupId, kind } while one import runs
  results: emptyResults(),
  last: { work: 0, image: 0, draw: 0 },
  installs: {}, // app -> Progress, as GET /local/install gives it
  upgrade: false,
  afterUpgrade: 0,
  cherryFor: 0,
  all: false,
  allDone: null, // { imported, failures, draw, cherry, rows, seen }
  open: new Set(),
  models: new Map(),
  sketch: null,
  handedAt: 0, // when the last hand-off to Cherry Studio was made
  preferring: null, // { tool, action } while a change of a coding tool runs
};

// Filled by the connect page so that the modules it imports can reach back to it
// without importing it: connect(groupId, way, model, sure, opts), patch().
export const hooks = {
  connect: async () => false,
  patch: () => {},
};

export function resetConnect() {
  cs.busy = null;
  cs.results = emptyResults();
  cs.last = { work: 0, image: 0, draw: 0 };
  cs.sketch = null;
  cs.all = false;
  cs.allDone = null;
  cs.cherryFor = 0;
  cs.afterUpgrade = 0;
  cs.open = new Set();
  cs.models = new Map();
  cs.handedAt = 0;
  cs.preferring = null;
}

// The vendor a coding tool's model family is named after in the page's words.
export const FAMILY_VENDORS = { claude: 'Claude', gpt: 'OpenAI', gemini: 'Gemini', grok: 'Grok' };

// ---------------------------------------------------------------------------
// Snapshot readers

export const snap = () => state.snap || {};
export const engine = () => snap().engine || {};
export const cherry = () => snap().cherry || {};
export const groups = () => (Array.isArray(snap().groups) ? snap().groups : []);
export const groupById = (id) => groups().find((g) => Number(g.id) === Number(id)) || null;
export const offers = (g, way) => Array.isArray(g?.import_targets) && g.import_targets.includes(way);
export const groupsOf = (way) => groups().filter((g) => offers(g, way));
export const imageTool = () => snap().magpie_image || {};
export const partial = () => snap().partial === true;

// Magpie Image draws with this group: its model, or ''.
export function drawsWith(g) {
  const mi = imageTool();
  return g && Number(mi.group_id) === Number(g.id) && mi.model ? String(mi.model) : '';
}

export function linkedAt(g) {
  const links = Array.isArray(snap().image_links) ? snap().image_links : [];
  const link = links.find((l) => Number(l.group_id) === Number(g?.id));
  return link && link.last_used_at ? String(link.last_used_at) : '';
}

export const outcome = (way, g) => (g ? cs.results[way]?.[g.id] || null : null);

export const opened = (g) => outcome('image', g)?.conn?.opened === true;

export const importing = (g, way) => !!cs.busy && Number(cs.busy.groupId) === Number(g?.id) && cs.busy.kind === way;

export function ready(way) {
  if (way === 'image') return true;
  return engine().ready === true;
}

export function connected(g, way) {
  if (way === 'work') {
    const conn = outcome('work', g)?.conn;
    return g?.imported === true || (!!conn && conn.imported === true && conn.models_ready === true);
  }
  if (way === 'draw') return !!drawsWith(g);
  return opened(g) || !!linkedAt(g);
}

// ---------------------------------------------------------------------------
// Number forms

// The rounded absolute percentage; a share just under 1 never reads as 100.
export function pct(v) {
  const n = Number(v) || 0;
  const p = Math.round(Math.abs(n) * 100);
  return p === 100 && n > 0 && n < 1 ? 99 : p;
}

// "-30%", "-30~45%" or, when dearer than official, "+12%".
export function cutText(low, high) {
  if (high <= 0) return `+${pct(high)}%`;
  if (pct(high) - pct(low) >= 1 && low > 0) return `-${pct(low)}~${pct(high)}%`;
  return `-${pct(high)}%`;
}

const trim = (n, digits) => String(Number(n.toFixed(digits)));

export const share = (v) => `${fmtDecimal((Number(v) || 0) * 100, 1)}%`;

export function fxRate() {
  const p = snap().pricing;
  return p && Number(p.usd_cny) > 0 ? Number(p.usd_cny) : 0;
}

export const round4 = (n) => trim(Number(n) || 0, 4);

// Prices in the model list: whole from 100, one decimal from 10, else two.
export function money(n) {
  const v = Number(n) || 0;
  if (Math.abs(v) >= 100) return trim(v, 0);
  if (Math.abs(v) >= 10) return trim(v, 1);
  return trim(v, 2);
}

// The model's name without its provider part.
export function shortModel(m) {
  const s = String(m ?? '');
  const i = s.indexOf('/');
  return i < 0 ? s : s.slice(i + 1);
}

// ---------------------------------------------------------------------------
// Failures

// What a failure says in the current language: a bridge failure's text is worked
// out from its code each time it is read (base.js), so a kept failure follows a
// change of language.
export function failText(e) {
  if (!e) return '';
  if (typeof e === 'function') return e();
  return e.message ?? String(e);
}

const STAGES = new Set(['checking', 'creating_key', 'loading_models', 'applying', 'opening']);

// Where a failed import stopped, from the answer that came with the failure.
export function stageText(conn) {
  const s = conn && typeof conn.stage === 'string' ? conn.stage : '';
  return STAGES.has(s) ? t('connect.stageAt', { stage: t(`connect.stage.${s}`) }) : '';
}
