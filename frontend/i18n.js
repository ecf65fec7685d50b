// Texts, language choice and per-language formats for every page.
//
// What the shell does with this module:
//   - once, before the first render: await startLocale(). It picks the language (a `lang`
//     address parameter, then the stored choice, then the system languages, then Chinese),
//     loads that language's catalogue, stores a `lang` parameter's choice, sets <html lang>,
//     and follows choices made in other windows.
//   - onLocaleChange(listener): called after every switch (here or in another window); the
//     shell re-applies its static texts and renders.
//   - await switchLocale(code) from the language menu: loads the catalogue, then switches.
// A page loads only the catalogue it shows (another one on a switch). Under Node (the
// page tests) every catalogue is loaded when this module is imported, so setLocale
// switches at once there. Nothing here touches window, document, localStorage or
// navigator at import time.

export const STORAGE_KEY = 'dir2iza_locale';

// Menu order.
export const LOCALES = Object.freeze([
  Object.freeze({ code: 'zh', label: '中文', short: '中', lang: 'zh-CN', intl: 'zh-CN' }),
  Object.freeze({ code: 'ru', label: 'Русский', short: 'RU', lang: 'ru', intl: 'ru-RU' }),
  Object.freeze({ code: 'en', label: 'English', short: 'EN', lang: 'en', intl: 'en-US' }),
]);

const META = Object.fromEntries(LOCALES.map((m) => [m.code, m]));

// The loaded catalogues by code, and the loads under way.
const CATALOGUES = {};
const loading = new Map();

export function catalogueLoaded(code) {
  return Object.prototype.hasOwnProperty.call(CATALOGUES, code);
}

// Loads a language's catalogue once; resolves when it is there. A failed load can be
// tried again.
export function loadCatalogue(code) {
  const known = normalizeLocale(code);
  if (!known) return Promise.reject(new Error(`unknown language ${code}`));
  if (catalogueLoaded(known)) return Promise.resolve();
  if (!loading.has(known)) {
    const load = import(`./locales/${known}.js`)
      .then((module) => {
        CATALOGUES[known] = module.default;
      })
      .finally(() => loading.delete(known));
    loading.set(known, load);
  }
  return loading.get(known);
}

if (typeof process !== 'undefined' && process.versions?.node) {
  await Promise.all(LOCALES.map((m) => loadCatalogue(m.code)));
}

let current = 'zh';
const listeners = new Set();
let followingStorage = false;

// ---- choosing and switching -------------------------------------------------------------

// 'zh', 'ru', 'en' or '' for anything else ("zh-TW" is Chinese, "fr" is nothing).
export function normalizeLocale(code) {
  if (typeof code !== 'string') return '';
  const c = code.trim().toLowerCase();
  for (const known of ['zh', 'ru', 'en']) {
    if (c === known || c.startsWith(known + '-')) return known;
  }
  return '';
}

function langParam(search) {
  if (!search) return '';
  try {
    return new URLSearchParams(search).get('lang') || '';
  } catch {
    return '';
  }
}

// The start-up choice, without side effects. `fromAddress` tells whether the address won
// (that choice is stored, the others are already where they came from).
export function chooseLocale({ search = '', stored = '', preferred = [] } = {}) {
  const asked = normalizeLocale(langParam(search));
  if (asked) return { code: asked, fromAddress: true };
  const kept = normalizeLocale(stored);
  if (kept) return { code: kept, fromAddress: false };
  for (const lang of preferred || []) {
    const code = normalizeLocale(lang);
    if (code) return { code, fromAddress: false };
  }
  return { code: 'zh', fromAddress: false };
}

function storage() {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null; // storage can be switched off for the page
  }
}

function readStored() {
  try {
    return storage()?.getItem(STORAGE_KEY) || '';
  } catch {
    return '';
  }
}

function writeStored(code) {
  try {
    storage()?.setItem(STORAGE_KEY, code);
  } catch {
    // A full or disabled storage only costs remembering the choice.
  }
}

function applyDocumentLang() {
  if (typeof document !== 'undefined' && document.documentElement) {
    document.documentElement.lang = META[current].lang;
  }
}

function notify() {
  for (const listener of [...listeners]) {
    try {
      listener(current);
    } catch (err) {
      // One broken listener must not keep the others on the old language.
      if (typeof console !== 'undefined') console.error(err);
    }
  }
}

// Sets the start language from what the page knows; returns the code. No listeners run:
// nothing has been drawn yet.
export function initLocale({ search = '', stored = '', preferred = [] } = {}) {
  const { code, fromAddress } = chooseLocale({ search, stored, preferred });
  current = code;
  if (fromAddress) writeStored(code);
  applyDocumentLang();
  return current;
}

// The shell's entry point (see the top of this file). Resolves with the code once its
// catalogue is loaded; when it cannot be loaded, Chinese is shown instead.
export async function startLocale() {
  const search = typeof location !== 'undefined' ? location.search : '';
  let preferred = [];
  if (typeof navigator !== 'undefined') {
    preferred = navigator.languages?.length ? navigator.languages : [navigator.language];
  }
  const code = initLocale({ search, stored: readStored(), preferred });
  try {
    await loadCatalogue(code);
  } catch (err) {
    if (code === 'zh') throw err;
    if (typeof console !== 'undefined') console.error(err);
    await loadCatalogue('zh');
    current = 'zh';
    applyDocumentLang();
  }
  if (!followingStorage && typeof window !== 'undefined' && window.addEventListener) {
    followingStorage = true;
    window.addEventListener('storage', (event) => {
      if (event.key === STORAGE_KEY) followStoredLocale(event.newValue);
    });
  }
  return current;
}

function switchTo(code, { store }) {
  const next = normalizeLocale(code);
  if (!next || next === current || !catalogueLoaded(next)) return false;
  current = next;
  if (store) writeStored(next);
  applyDocumentLang();
  notify();
  return true;
}

// Switches to a language whose catalogue is loaded; false when nothing changed.
export function setLocale(code) {
  return switchTo(code, { store: true });
}

// Loads the language's catalogue, then switches to it. Resolves false when nothing
// changed (the same or an unknown language, or the catalogue could not be loaded: the
// page stays in its language).
export async function switchLocale(code) {
  try {
    await loadCatalogue(code);
  } catch (err) {
    if (typeof console !== 'undefined') console.error(err);
    return false;
  }
  return setLocale(code);
}

// Another window of the same origin changed the stored choice: follow it without writing
// it back (that would only echo the event).
export async function followStoredLocale(value) {
  try {
    await loadCatalogue(value);
  } catch {
    return false;
  }
  return switchTo(value, { store: false });
}

export function onLocaleChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function getLocale() {
  return current;
}

export function localeMeta(code = current) {
  return META[code] || META.zh;
}

export function intlLocale(code = current) {
  return localeMeta(code).intl;
}

// ---- texts ------------------------------------------------------------------------------

const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

function lookup(key) {
  for (const code of [current, 'en', 'zh']) {
    const cat = CATALOGUES[code];
    if (own(cat, key) && typeof cat[key] === 'string') return cat[key];
  }
  return String(key);
}

function toNumber(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

// Index of the plural form for `count` among `forms` forms in the current language.
function pluralIndex(count, forms) {
  const n = Math.abs(toNumber(count));
  if (current === 'ru' && forms >= 3) {
    const mod100 = n % 100;
    const mod10 = n % 10;
    if (mod100 >= 11 && mod100 <= 19) return 2;
    if (mod10 === 1) return 0;
    if (mod10 >= 2 && mod10 <= 4) return 1;
    return 2;
  }
  if (forms >= 2) return n === 1 ? 0 : 1;
  return 0;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// Names of products made of two words never break across lines (Chinese text breaks
// at any blank): their blank becomes a no-break space.
const TWO_WORD_NAMES = /\b(Cherry|Claude|Magpie) (Studio|Code|Desktop|Image)\b/g;

export function keepNamesWhole(text) {
  return String(text).replace(TWO_WORD_NAMES, '$1\u00a0$2');
}

export function t(key, params) {
  let text = lookup(key);
  if (text.includes(' | ')) {
    const forms = text.split(' | ');
    const count = params?.n != null ? params.n : params?.count != null ? params.count : 0;
    text = forms[Math.min(pluralIndex(count, forms.length), forms.length - 1)];
  }
  if (params != null) {
    text = text.replace(PLACEHOLDER, (whole, name) =>
      own(params, name) && params[name] != null ? String(params[name]) : whole,
    );
  }
  return keepNamesWhole(text);
}

// ---- separators and numbers -------------------------------------------------------------

export function listSep() {
  return current === 'zh' ? '、' : ', ';
}

export function colonSep() {
  return current === 'zh' ? '：' : ': ';
}

export function semiSep() {
  return current === 'zh' ? '；' : '; ';
}

export function fmtList(items) {
  return (items || [])
    .filter((item) => item != null && item !== '')
    .map(String)
    .join(listSep());
}

export function fmtCount(value) {
  return new Intl.NumberFormat(intlLocale()).format(toNumber(value));
}

// A plain decimal in the locale's way (0.55 is "0,55" in Russian), at most `digits`
// decimals.
export function fmtDecimal(value, digits = 2) {
  return new Intl.NumberFormat(intlLocale(), { maximumFractionDigits: digits }).format(toNumber(value));
}

export function fmtRmb(value) {
  const n = toNumber(value);
  const amount = Math.abs(n).toFixed(2);
  const sign = n < 0 && Number(amount) !== 0 ? '-' : '';
  return current === 'zh' ? `${sign}${amount} 元` : `${sign}¥${amount}`;
}

function fixed(value, digits) {
  return new Intl.NumberFormat(intlLocale(), {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(value);
}

const TOKEN_UNITS = {
  // [threshold, unit, whole-number threshold]
  zh: [
    [1e8, '亿', 1e9],
    [1e4, '万', 1e5],
  ],
  ru: [
    [1e9, 'млрд', 1e10],
    [1e6, 'млн', 1e7],
    [1e3, 'тыс.', 1e4],
  ],
  en: [
    [1e9, 'B', 1e10],
    [1e6, 'M', 1e7],
    [1e3, 'K', 1e4],
  ],
};

export function fmtTokens(value) {
  const n = toNumber(value);
  for (const [from, unit, whole] of TOKEN_UNITS[current]) {
    if (n >= from) {
      const units = n / from;
      // 9999 would round to "10.0K"; from ten units on the decimal goes anyway.
      const oneDecimal = n < whole && Math.round(units * 10) < 100;
      const shown = fixed(units, oneDecimal ? 1 : 0);
      return current === 'en' ? shown + unit : `${shown} ${unit}`;
    }
  }
  return fmtCount(n);
}

// ---- dates and durations ----------------------------------------------------------------

const pad2 = (n) => String(n).padStart(2, '0');

function toDate(value) {
  if (value == null || value === '') return null;
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  // A bare calendar day means that day here, not midnight in UTC.
  if (typeof value === 'string') {
    const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value.trim());
    if (day) return new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
  }
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function fmtWhen(time) {
  const date = toDate(time);
  if (!date) return '';
  if (current === 'zh') {
    return `${date.getMonth() + 1}月${date.getDate()}日 ${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  }
  return new Intl.DateTimeFormat(intlLocale(), {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).format(date);
}

export function fmtMonthDay(value) {
  const date = toDate(value);
  if (!date) return '';
  if (current === 'zh') return `${date.getMonth() + 1}月${date.getDate()}日`;
  return new Intl.DateTimeFormat(intlLocale(), { month: 'short', day: 'numeric' }).format(date);
}

export function fmtAgo(time, now = Date.now()) {
  const date = toDate(time);
  if (!date) return '';
  const ms = toNumber(now instanceof Date ? now.getTime() : now) - date.getTime();
  if (ms < 60_000) return t('time.justNow');
  if (ms < 3_600_000) return t('time.minutesAgo', { n: Math.floor(ms / 60_000) });
  if (ms < 86_400_000) return t('time.hoursAgo', { n: Math.floor(ms / 3_600_000) });
  return fmtWhen(date);
}

export function fmtDurationMs(ms) {
  const n = Math.max(0, toNumber(ms));
  if (n >= 60_000) {
    // Round the whole duration first so 119.7 s reads 2 min 0 s, never 1 min 60 s.
    const seconds = Math.round(n / 1000);
    return t('time.minSec', { m: Math.floor(seconds / 60), s: seconds % 60 });
  }
  if (n >= 10_000) return t('time.sec', { s: Math.round(n / 1000) });
  return t('time.sec', { s: fixed(n / 1000, 1) });
}

const WEEKDAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];

export function fmtWeekday(day) {
  const name = WEEKDAYS[day];
  return name ? t(`time.${name}`) : '';
}

// ---- what the service says in Chinese ---------------------------------------------------

// Codes whose message has its own text under err.<code>.
const KNOWN_CODES = new Set([
  'invalid_credentials', 'user_not_active', 'email_exists', 'email_reserved',
  'email_suffix_not_allowed', 'email_alias_not_allowed', 'email_domain_registration_limit',
  'registration_disabled', 'email_verify_required', 'verify_code_required',
  'invalid_verify_code', 'verify_code_too_frequent', 'verify_code_max_attempts',
  'email_not_configured', 'invalid_reset_token', 'password_required',
  'invitation_code_required', 'invitation_code_invalid', 'promo_code_not_found',
  'promo_code_expired', 'promo_code_disabled', 'promo_code_max_used',
  'promo_code_already_used', 'promo_code_invalid', 'service_unavailable', 'website_required',
  'too_frequent', 'register_uncertain', 'invalid_link', 'reset_uncertain', 'redeem_uncertain',
  'redeem_code_not_found', 'redeem_code_used', 'redeem_code_invalid', 'redeem_code_locked',
  'redeem_code_unsupported_type', 'interrupted', 'closed', 'group_unavailable',
  'key_unavailable', 'payment_not_pending', 'payment_unavailable', 'invalid_payment_link',
  'payment_uncertain', 'payment_journal_failed', 'order_unverified', 'request_conflict',
  'journal_unavailable', 'not_cancellable', 'login_required', 'unavailable',
  // Connecting a group
  'key_missing', 'ambiguous_key', 'key_creation_uncertain', 'no_models_chosen', 'engine_unverified',
  'not_image_channel', 'client_missing', 'client_not_ready', 'open_failed', 'magpie_outdated',
  // The program's own update
  'update_not_ready', 'update_failed', 'update_page_failed',
  // Subscription first and the coding tools' models
  'tool_missing', 'no_pairing', 'no_subscription',
  // A group's model list, and Magpie itself
  'models_unreachable', 'models_refused', 'models_empty',
  'magpie_not_installed', 'magpie_not_running', 'magpie_settings_unreadable',
  'magpie_settings_not_written', 'magpie_backup_failed', 'magpie_timed_out',
  // Drawing through Magpie Image
  'not_drawable', 'no_image_model', 'not_drawing',
]);

// These two name their cause in Chinese; the other languages drop it.
const CAUSED = new Set(['registered_signed_out', 'reset_signed_out']);

// The service's codes for its own failures whose text lives under another key: what
// happened on the way to the site, what became of a session, the account's key list,
// and the rest.
const CODE_KEYS = {
  site_unreachable: 'err.siteUnreachable',
  site_no_answer: 'err.siteNoAnswerAny',
  site_failed: 'err.siteUnusable',
  site_redirected: 'err.siteRedirected',
  two_factor_required: 'err.twoFactor',
  sign_in_incomplete: 'err.noCredentials',
  session_not_saved: 'err.saveFailed',
  session_not_cleared: 'err.clearFailed',
  logout_not_cleared: 'err.logoutStoreFailed',
  logout_unconfirmed: 'err.logoutUnconfirmed',
  keys_too_many: 'err.keysTooMany',
  keys_changed: 'err.keysChanged',
  invalid_request: 'err.badRequest',
  update_unsupported: 'err.noAutoUpdate',
  unknown_image_model: 'err.noSuchImageModel',
  sketch_no_picture: 'err.sketchNoPicture',
};

// Failures that may carry another program's own words in `detail`, quoted as they
// stand: a refusal the site explained, a Magpie command's last line, Magpie's reason
// for a test picture it did not draw. Without words, the code's own text.
const QUOTED = {
  site_refused: { said: 'err.siteRefused', param: 'message', bare: 'err.siteUnusable' },
  magpie_command_failed: { said: 'err.magpieCommandSaid', param: 'line', bare: 'err.magpie_command_failed' },
  sketch_failed: { said: 'err.sketchFailedSaid', param: 'line', bare: 'err.sketch_failed' },
};

// The catalogue key a failure's code is said with, or '' for a code this module does
// not know (its text is then the service's own).
export function failureKey(code) {
  const c = typeof code === 'string' ? code.toLowerCase() : '';
  if (Object.prototype.hasOwnProperty.call(QUOTED, c)) return QUOTED[c].bare;
  if (CAUSED.has(c) || KNOWN_CODES.has(c)) return `err.${c}`;
  return Object.prototype.hasOwnProperty.call(CODE_KEYS, c) ? CODE_KEYS[c] : '';
}

// Every code this module says in its own words.
export const FAILURE_CODES = Object.freeze([...KNOWN_CODES, ...CAUSED, ...Object.keys(CODE_KEYS), ...Object.keys(QUOTED)]);

// A failure's text from its code alone, in every language (the Chinese catalogue
// included). The service's text is only quoted where it carries what the code cannot:
// a site's refusal (in Chinese, as the service words it), the cause of a half-done
// sign-up or reset (in Chinese), or a code this module does not know. Another
// program's words come in `detail` and are quoted as they stand.
export function localizeFailure(code, message, detail) {
  const said = message == null ? '' : String(message).trim();
  const words = detail == null ? '' : String(detail).trim();
  const c = typeof code === 'string' ? code.toLowerCase() : '';
  if (c === 'site_refused' && current === 'zh' && said) return said;
  if (CAUSED.has(c) && current === 'zh' && said) return said;
  const quoted = Object.prototype.hasOwnProperty.call(QUOTED, c) ? QUOTED[c] : null;
  if (quoted && words) return t(quoted.said, { [quoted.param]: words });
  const key = failureKey(c);
  if (key) return t(key);
  if (!said) return t('err.noReason');
  return current === 'zh' ? said : t('err.notTranslated', { message: said });
}

// The same for pages that show the service's own Chinese text in Chinese.
export function localizeError(code, message, detail) {
  const said = message == null ? '' : String(message);
  if (current === 'zh' && said) return said;
  return localizeFailure(code, said, detail);
}

// Closed sets the service sends as a code beside its Chinese text: the page shows the
// code's text, and the service's text only for a code it does not know.
const FX_SOURCES = { cfets: 'fx.cfets', preview: 'fx.previewFixed', site: 'fx.siteFixed' };

export function localizeFxSource(code, source) {
  const key = FX_SOURCES[code];
  return key ? t(key) : source == null ? '' : String(source);
}

const PER_UNIT = { image: 'models.perImage', second: 'models.perSecond', call: 'models.perCall' };

export function localizePerUnit(code, unit) {
  const key = PER_UNIT[code];
  return key ? t(key) : t('models.perGeneric', { unit: unit == null ? '' : String(unit) });
}

const MODEL_NOTES = { video_default: 'models.videoDefaultNote' };

export function localizeModelNote(code, note) {
  const key = MODEL_NOTES[code];
  if (key) return t(key);
  return note == null ? '' : String(note);
}

// The service's answer to a promotion or invitation code check: `valid`, `message`,
// and, for promotion codes, the site's `reason` when invalid and the `bonus` when valid.
export function localizeCodeCheck(kind, answer) {
  const valid = Boolean(answer?.valid);
  const message = answer?.message == null ? '' : String(answer.message);
  if (current === 'zh' && message) return message;
  if (kind === 'invitation') return t(valid ? 'login.inviteValid' : 'login.inviteInvalid');
  if (valid) {
    const bonus = Number(answer?.bonus);
    return Number.isFinite(bonus) && bonus > 0
      ? t('login.promoValidBonus', { bonus: `$${bonus.toFixed(2)}` })
      : t('login.promoValid');
  }
  const reason = typeof answer?.reason === 'string' ? answer.reason.toLowerCase() : '';
  return reason.startsWith('promo_code_') && KNOWN_CODES.has(reason) ? t(`err.${reason}`) : t('err.promo_code_invalid');
}

// A sign-up that went through with something to tell: `notice` names it.
const SIGNUP_NOTICES = { registered_not_saved: 'login.registeredNotSaved' };

export function localizeSignupNotice(answer) {
  const message = answer?.message == null ? '' : String(answer.message);
  if (current === 'zh' && message) return message;
  const key = SIGNUP_NOTICES[answer?.notice];
  if (key) return t(key);
  return message ? localizeError('', message) : '';
}
