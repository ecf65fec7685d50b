// What every page module shares and what needs no page around it: the bridge
// client, formatting shortcuts, icons, vendor marks, the language button and the
// menus' geometry. It knows nothing of the shell or of any page.
import { t, getLocale, localeMeta, localizeError, fmtRmb, fmtWhen, fmtAgo, colonSep, LOCALES } from './i18n.js';
import * as cat from './cat.js';

// ---------------------------------------------------------------------------
// Bridge client

// A failed call. `code` is the service's code (or the page's own: `unavailable` when
// the bridge cannot be reached, `http` for an answer without an error envelope,
// `aborted` when the caller gave up); `said` is the service's own text; `detail` what
// another program (the site, Magpie) said in its own words, when the service passed
// that on. `message` is worked out each time it is read, so a failure kept on screen
// follows a change of language.
export class BridgeError extends Error {
  constructor(code, said = '', data = undefined, status = 0, text = null, detail = '') {
    super();
    this.name = 'BridgeError';
    this.code = code;
    this.said = said;
    this.data = data;
    this.status = status;
    this.text = text;
    this.detail = detail;
  }

  get message() {
    return this.text ? this.text() : localizeError(this.code, this.said, this.detail);
  }
}

// The one place the page learns the per-run secret the bridge asks for. The
// window's bootstrap script carries it. Served to a browser (--serve), the script
// carries none: the address the program printed holds a one-time launch token in
// its fragment (#launch=..., which a browser never sends anywhere), the page trades
// it once for the secret with POST /launch and keeps the secret in this tab's
// sessionStorage, which no other origin (no other port either) can read.
const SESSION_KEY = 'vellor.session';
let launchToken = ''; // taken from the address, until the trade spends it
let trade = null; // the trade in flight, shared by the calls that wait for it
let memorySecret = ''; // the traded secret, for a tab without sessionStorage

function tabStorage() {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

function keptSecret() {
  try {
    return tabStorage()?.getItem(SESSION_KEY) || memorySecret;
  } catch {
    return memorySecret;
  }
}

// Moves the launch token from the address into memory; the address keeps no trace.
function takeLaunchToken() {
  const loc = globalThis.location;
  if (!loc || typeof loc.hash !== 'string' || loc.hash.length < 2) return;
  const params = new URLSearchParams(loc.hash.slice(1));
  const token = params.get('launch');
  if (token === null) return;
  launchToken = token;
  params.delete('launch');
  const rest = params.toString();
  try {
    globalThis.history?.replaceState?.(globalThis.history.state, '', `${loc.pathname}${loc.search}${rest ? `#${rest}` : ''}`);
  } catch {
    // The address keeps the token, which is spent by the trade anyway.
  }
}

async function tradeLaunchToken() {
  const token = launchToken;
  let record = null;
  try {
    const res = await fetch('/launch', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ launch: token }),
      credentials: 'same-origin',
      cache: 'no-store',
    });
    // A refused token (spent, or from another run) is not tried again.
    if (res.status === 403 && launchToken === token) launchToken = '';
    if (!res.ok) return keptSecret();
    record = JSON.parse(await res.text());
  } catch {
    return keptSecret();
  }
  if (launchToken === token) launchToken = '';
  if (!record || typeof record !== 'object' || typeof record.session !== 'string' || !record.session) return keptSecret();
  try {
    tabStorage()?.setItem(SESSION_KEY, record.session);
  } catch {
    // Kept in memory only: a reload of this tab needs a new launch.
  }
  const boot = globalThis.window?.VELLOR ?? globalThis.VELLOR;
  if (boot && typeof boot === 'object' && typeof record.fixture === 'boolean') boot.fixture = record.fixture;
  memorySecret = record.session;
  return record.session;
}

export async function bridgeSecret() {
  const boot = globalThis.window?.VELLOR ?? globalThis.VELLOR;
  if (boot && typeof boot.session === 'string' && boot.session) return boot.session;
  takeLaunchToken();
  if (launchToken) {
    trade ??= tradeLaunchToken().finally(() => {
      trade = null;
    });
    return trade;
  }
  if (trade) return trade;
  return keptSecret();
}

const aborted = (signal) => !!signal && signal.aborted;

// The only way a page reaches the program. Resolves to the answer's `data`;
// rejects with a BridgeError. `signal` lets the caller give up: the request is
// dropped and the bridge cancels the operation.
export async function call(method, path, body, { signal } = {}) {
  const headers = { 'X-Vellor-Session': await bridgeSecret() };
  const init = { method, headers, credentials: 'same-origin', cache: 'no-store' };
  if (signal) init.signal = signal;
  if (body !== undefined && body !== null) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const gaveUp = () => new BridgeError('aborted', '', undefined, 0, () => t('base.cancelled'));
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    if (aborted(signal)) throw gaveUp();
    throw new BridgeError('unavailable', '', undefined, 0, () => t('base.backendUnavailable'));
  }
  let answer = {};
  try {
    const text = await res.text();
    answer = text ? JSON.parse(text) : {};
  } catch {
    if (aborted(signal)) throw gaveUp();
    answer = {};
  }
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) answer = {};
  if (answer.error) {
    const e = typeof answer.error === 'object' ? answer.error : { message: String(answer.error) };
    const code = typeof e.code === 'string' ? e.code : '';
    const said = typeof e.message === 'string' ? e.message : '';
    const detail = typeof e.detail === 'string' ? e.detail : '';
    throw new BridgeError(code, said, answer.data, res.status, null, detail);
  }
  // A refused request or an unrouted path answers plain text and no envelope.
  if (!res.ok) {
    const status = res.status;
    throw new BridgeError('http', '', undefined, status, () => t('base.backendHttpError', { status }));
  }
  return answer.data;
}

// ---------------------------------------------------------------------------
// Formatting

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

const dollars = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD' });

// Dollars always read the American way, whatever the page's language.
export function usd(value) {
  const n = Number(value);
  return dollars.format(Number.isFinite(n) ? n : 0);
}

export const rmb = (value) => fmtRmb(value);
export const when = (value) => fmtWhen(value);
export const ago = (value) => fmtAgo(value);

export function cents(value) {
  const n = Number(value);
  return Number.isFinite(n) ? Math.round(n * 100) / 100 : 0;
}

// ---------------------------------------------------------------------------
// Icons: 16 x 16 line drawings in the current colour

const ICONS = {
  plus: '<path d="M8 3.2v9.6M3.2 8h9.6"/>',
  spinner: '<path d="M8 2.25a5.75 5.75 0 1 1-5.75 5.75"/>',
  redo: '<path d="M13.1 8.1a5.1 5.1 0 1 1-1.6-3.7"/><path d="M12.2 1.9v2.8H9.4"/>',
  external: '<path d="M9.2 2.6h4.2v4.2M13.2 2.8 7.6 8.4"/><path d="M12 9.6v2.9a1 1 0 0 1-1 1H3.5a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1h2.9"/>',
  close: '<path d="m4 4 8 8M12 4l-8 8"/>',
  download: '<path d="M8 2.4v8.2M4.6 7.4 8 10.8l3.4-3.4M2.8 13.4h10.4"/>',
  eye: '<path d="M1.6 8S4 3.6 8 3.6 14.4 8 14.4 8 12 12.4 8 12.4 1.6 8 1.6 8Z"/><circle cx="8" cy="8" r="2"/>',
  logout: '<path d="M6.4 2.6H3.6a1 1 0 0 0-1 1v8.8a1 1 0 0 0 1 1h2.8M10.4 5l3 3-3 3M13.2 8H6.2"/>',
  layers: '<path d="m8 2.2 6 3.1-6 3.1-6-3.1 6-3.1Z"/><path d="m2 8.2 6 3.1 6-3.1M2 11l6 3.1 6-3.1"/>',
  receipt: '<path d="M3.6 1.8h8.8v12.4l-1.5-1-1.5 1-1.4-1-1.4 1-1.5-1-1.5 1V1.8Z"/><path d="M6 5.2h4M6 7.8h4"/>',
  check: '<path d="m3.2 8.4 3 3 6.6-6.6"/>',
  frame: '<path d="M2.4 5.4v-3h3M10.6 2.4h3v3M13.6 10.6v3h-3M5.4 13.6h-3v-3"/>',
  picture: '<rect x="2.2" y="3" width="11.6" height="10" rx="1.6"/><path d="m2.6 11.4 3.3-3.3 2.5 2.5 1.7-1.7 3.2 3.2"/><circle cx="10.6" cy="6" r="1"/>',
  help: '<circle cx="8" cy="8" r="6"/><path d="M6.2 6.2a1.9 1.9 0 1 1 2.6 1.8c-.5.2-.8.6-.8 1.1v.5"/><path d="M8 11.5v.1"/>',
  chevron: '<path d="m4 6 4 4 4-4"/>',
  info: '<circle cx="8" cy="8" r="6"/><path d="M8 7.2v4M8 4.8v.1"/>',
  globe: '<circle cx="8" cy="8" r="6"/><path d="M2 8h12M8 2c1.7 1.7 2.5 3.7 2.5 6S9.7 12.3 8 14C6.3 12.3 5.5 10.3 5.5 8S6.3 3.7 8 2Z"/>',
  copy: '<rect x="5.4" y="5.4" width="8" height="8" rx="1.4"/><path d="M10.6 5.2V3.6a1 1 0 0 0-1-1H3.6a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h1.6"/>',
  gift: '<rect x="2.4" y="5.8" width="11.2" height="3" rx=".8"/><path d="M3.4 8.8v4.4a.8.8 0 0 0 .8.8h7.6a.8.8 0 0 0 .8-.8V8.8M8 5.8V14M8 5.8S7.2 2.4 5.4 2.6C4 2.8 4.4 5 6 5.4M8 5.8s.8-3.4 2.6-3.2C12 2.8 11.6 5 10 5.4"/>',
  person: '<circle cx="8" cy="5.6" r="2.7"/><path d="M2.9 13.6c.6-2.6 2.6-4 5.1-4s4.5 1.4 5.1 4"/>',
  wallet: '<path d="M12.6 5V3.6a1 1 0 0 0-1-1H3.4a1.2 1.2 0 0 0 0 2.4h9.2a1 1 0 0 1 1 1v6.4a1 1 0 0 1-1 1H3.4a1.2 1.2 0 0 1-1.2-1.2V3.8"/><path d="M10.8 9.2h.1"/>',
};

export function icon(name, size = 14) {
  const body = ICONS[name] || ICONS.layers;
  return (
    `<svg class="icon icon-${esc(name)}" width="${size}" height="${size}" viewBox="0 0 16 16" fill="none" ` +
    `stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`
  );
}

// Marks of vendors and tools. Monochrome ones flip in the dark theme.
const LOGOS = {
  anthropic: { file: 'anthropic.svg' },
  openai: { file: 'openai.svg', mono: true },
  magpie: { file: 'magpie.svg' },
  claudecode: { file: 'claudecode.svg' },
  codex: { file: 'codex.svg', mono: true },
  qoder: { file: 'qoder.svg' },
  opencode: { file: 'opencode.svg', mono: true },
  grok: { file: 'grok.svg', mono: true },
  cherry: { file: 'cherry.svg' },
  gemini: { file: 'gemini.svg' },
};

export function logo(kind) {
  if (kind === 'magpie-image') {
    return `<span class="logo logo-framed" aria-hidden="true">${icon('frame', 16)}<img src="/icons/magpie.svg" alt="" draggable="false"></span>`;
  }
  if (kind === 'image') return `<span class="logo logo-glyph" aria-hidden="true">${icon('picture', 16)}</span>`;
  const mark = LOGOS[kind];
  if (!mark) return `<span class="logo logo-glyph" aria-hidden="true">${icon('layers', 16)}</span>`;
  return `<img class="logo${mark.mono ? ' logo-mono' : ''}" src="/icons/${mark.file}" alt="" draggable="false">`;
}

export function mark(small) {
  return cat.markHTML(!!small);
}

// ---------------------------------------------------------------------------
// Payment methods and channel status

const METHODS = {
  alipay: { label: 'method.alipay', short: 'method.alipayShort' },
  wxpay: { label: 'method.wxpay', short: 'method.wxpayShort' },
};

export const methodLabel = (m) => (METHODS[m] ? t(METHODS[m].label) : '');
export const methodShortLabel = (m) => (METHODS[m] ? t(METHODS[m].short) : '');

export function payIcon(m) {
  if (m === 'alipay') {
    return '<svg class="pay-icon" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true"><rect width="16" height="16" rx="4" fill="#1a73e8"/><path d="M4.2 10.6c2.6.2 5.2-1.6 6.4-5.2M4 6.2h8M8 3.6v2.6" fill="none" stroke="#fff" stroke-width="1.5" stroke-linecap="round"/><path d="M7.4 9.2c1.8.9 3.4 1.8 4.6 2.8" fill="none" stroke="#fff" stroke-width="1.5" stroke-linecap="round"/></svg>';
  }
  if (m === 'wxpay') {
    return '<svg class="pay-icon" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true"><rect width="16" height="16" rx="4" fill="#16a34a"/><path d="m4.4 8.2 2.5 2.4 4.8-5" fill="none" stroke="#fff" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/></svg>';
  }
  return '';
}

const STATUSES = new Set(['operational', 'degraded', 'down', 'insufficient', 'unknown']);
const TONES = { operational: 'ok', degraded: 'warn', down: 'err' };

export const statusLabel = (s) => (STATUSES.has(s) ? t(`status.${s}`) : String(s ?? ''));
export const statusTone = (s) => TONES[s] || '';

// ---------------------------------------------------------------------------
// Language button and menu

export function langButton() {
  const m = localeMeta(getLocale());
  const label = t('header.language');
  return (
    `<button type="button" class="btn btn-quiet lang-btn" popovertarget="lang-menu" aria-haspopup="menu" ` +
    `aria-expanded="false" aria-controls="lang-menu" title="${esc(label)}" aria-label="${esc(m.short)} · ${esc(label)}${esc(colonSep())}${esc(m.label)}">` +
    `${icon('globe')}<span class="lang-short">${esc(m.short)}</span></button>`
  );
}

export function fillLangMenu() {
  const menu = document.getElementById('lang-menu');
  if (!menu) return;
  const current = getLocale();
  menu.innerHTML = LOCALES.map(({ code }) => {
    const m = localeMeta(code);
    const on = code === current;
    return (
      `<button type="button" class="menu-item${on ? ' is-current' : ''}" role="menuitemradio" aria-checked="${on}" ` +
      `data-action="set-locale" data-locale="${esc(code)}" lang="${esc(m.lang)}">` +
      `<span class="menu-check">${on ? icon('check') : ''}</span><span>${esc(m.label)}</span></button>`
    );
  }).join('');
}

// ---------------------------------------------------------------------------
// Menu geometry and keys

const MENU_EDGE = 8;

// The image-model menu's height is known from its rows before it opens, so it can
// open below its button when it fits and above it otherwise.
export function modelMenuPlacement(rect, viewport, headings, items) {
  const height = 12 + 26 * headings + 30 * items + 9 * Math.max(0, headings - 1);
  const width = Math.max(rect.width, 232);
  const belowTop = rect.bottom + 4;
  const aboveTop = rect.top - 4 - height;
  const fitsBelow = belowTop + height <= viewport.height - MENU_EDGE;
  const roomAbove = aboveTop >= MENU_EDGE;
  const top = fitsBelow || !roomAbove ? belowTop : aboveTop;
  const left = Math.max(MENU_EDGE, Math.min(rect.left, viewport.width - MENU_EDGE - width));
  return { top, left, width, height, below: top === belowTop };
}

// Up and down arrows, Home and End move among the items, wrapping around.
export function menuKeyTarget(key, index, count) {
  if (count <= 0) return -1;
  if (key === 'ArrowDown') return index < 0 ? 0 : (index + 1) % count;
  if (key === 'ArrowUp') return index < 0 ? count - 1 : (index - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return -2;
}
