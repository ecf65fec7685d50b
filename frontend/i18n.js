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
  // Drawing through Magpie Image
  'not_drawable', 'no_image_model', 'not_drawing', 'sketch_failed',
]);

// The program's own texts that arrive under a general code (operation_failed,
// invalid_request, unavailable, login_required), written exactly as in its message
// tables, placeholders included (%d a number, %s %v %w a cause that is dropped). A page
// test reads those tables and fails when one of these texts is gone from them. `site`
// marks the failures of a site call that left and got no usable answer.
export const PROGRAM_TEXTS = [
  // Site transport and envelope
  { text: '连不上Velloran网站，检查网络后重试', key: 'err.siteUnreachable' },
  { text: 'Velloran网站没有回应，稍后再试', key: 'err.siteNoAnswer', site: 'no_answer' },
  { text: 'Velloran网站没有回应；刚才的操作可能已经生效，请先核对结果', key: 'err.siteNoAnswerMaybeDone', site: 'no_answer' },
  { text: '读取站点响应失败，结果未确认', key: 'err.siteReadFailed', site: 'no_answer' },
  { text: '站点接口发生跳转，已停止发送凭证；站点可能已更换地址，请检查站点地址', key: 'err.siteRedirected' },
  { text: '请求太频繁，请稍后再试', key: 'err.too_frequent' },
  { text: '站点未返回有效接口数据（HTTP %d）', key: 'err.siteBadAnswer' },
  { text: '站点请求失败（HTTP %d）', key: 'err.siteFailedStatus' },
  { text: '站点请求失败', key: 'err.siteFailed' },
  { text: '站点响应缺少数据', key: 'err.siteIncompatible' },
  { text: '站点数据格式不兼容', key: 'err.siteIncompatible' },
  { text: '站点未返回有效账户身份', key: 'err.siteIncompatible' },
  // Session
  { text: '请先登录', key: 'err.loginRequired' },
  { text: '登录已过期，请重新登录', key: 'login.sessionExpired' },
  { text: '刷新前无法清除已保存的旧登录凭证（%v），未发送刷新请求；请重新登录', key: 'err.signInAgain' },
  { text: '已刷新登录，但保存新凭证失败；请重新登录，不要复用旧刷新凭证', key: 'err.signInAgain' },
  { text: '刷新登录响应不完整，请重新登录', key: 'err.signInAgain' },
  { text: '此账号需要二步验证，请先在网站登录；当前版本不支持二步验证', key: 'err.twoFactor' },
  { text: '登录响应缺少有效凭证，未建立会话', key: 'err.noCredentials' },
  { text: '安全保存登录状态失败：%w；可取消记住登录后重试', key: 'err.saveFailed' },
  { text: '清除旧登录凭证失败：%w', key: 'err.clearFailed' },
  { text: '本地会话已退出，但钥匙串清除失败：%w', key: 'err.logoutStoreFailed' },
  { text: '本地会话已退出；网络异常，未确认服务端登录凭证撤销。已接入 Magpie 的 Key 不受影响', key: 'err.logoutUnconfirmed' },
  // Keys read for the snapshot
  { text: '密钥数量超出本版本读取范围，未自动创建新密钥', key: 'err.keysTooMany' },
  { text: '站点密钥清单不完整，未当作空列表', key: 'err.siteIncompatible' },
  { text: '站点密钥分页身份不符', key: 'err.siteIncompatible' },
  { text: '密钥分页在读取中发生变化，请重试', key: 'err.keysChanged' },
  { text: '密钥数量在读取中发生变化，请重试', key: 'err.keysChanged' },
  { text: '站点密钥清单含无效身份', key: 'err.siteIncompatible' },
  // Requests the service refuses
  { text: '请求参数格式错误或过大', key: 'err.badRequest' },
  { text: '请求包含多余内容', key: 'err.badRequest' },
  { text: '请输入邮箱和密码', key: 'err.needEmailPassword' },
  { text: '输入格式正确的邮箱', key: 'login.errEmailInvalid' },
  { text: '密码至少 6 位', key: 'login.errPasswordShort' },
  { text: '没有要核对的码', key: 'err.badRequest' },
  { text: '不支持核对这种码', key: 'err.badRequest' },
  { text: '不支持的会话操作', key: 'err.badRequest' },
  { text: '不支持的注册操作', key: 'err.badRequest' },
  { text: '不支持的找回密码操作', key: 'err.badRequest' },
  // Things this computer or this version cannot do
  { text: '读不到网站的注册设置，请检查网络后重试。', key: 'err.authOptionsUnavailable' },
  { text: '这个版本不能自动更新', key: 'err.noAutoUpdate' },
  // Drawing through Magpie Image: what the service and Magpie's side say under a
  // general code
  { text: '不支持的生图操作', key: 'err.badRequest' },
  { text: '生图模型的名字无效', key: 'err.badRequest' },
  { text: '这个分组没有这个生图模型', key: 'err.noSuchImageModel' },
  { text: '读不懂 Magpie 的设置文件 settings.json，没有改它', key: 'err.magpieSettingsUnreadable' },
  { text: '没能把 Magpie 的生图模型设成它：%w', key: 'err.imageModelNotSet' },
  { text: '没能还原 Magpie 的生图模型：%w', key: 'err.imageModelNotRestored' },
  { text: '读不到 Magpie 的工具库：%s', key: 'err.magpieLibraryUnreadable' },
  { text: '读不到 Magpie 的共享说明：%s', key: 'err.instructionsFailed' },
  { text: '没能写进 Magpie 的共享说明：%s', key: 'err.instructionsFailed' },
  { text: '没能先备份 Magpie 的共享说明：%w', key: 'err.instructionsFailed' },
  { text: '没能把读共享说明的编程工具还原：%s', key: 'err.undoIncomplete' },
  { text: '没能从编程工具里拿掉 Magpie Image：%s', key: 'err.undoIncomplete' },
  { text: 'Magpie 没有运行', key: 'err.magpieNotRunning' },
  { text: 'Magpie 交回来的图片损坏了', key: 'err.sketchNoPicture' },
  { text: 'Magpie 交回来的不是图片', key: 'err.sketchNoPicture' },
  { text: 'Magpie 没有把图片交回来', key: 'err.sketchNoPicture' },
];

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Each text as a whole-message pattern: %d catches a number, the causes anything.
const PROGRAM_PATTERNS = PROGRAM_TEXTS.map((entry) => ({
  ...entry,
  re: new RegExp(
    `^${escapeRegExp(entry.text)
      .replace(/%d/g, '(\\d+)')
      .replace(/%(?:s|v|w|\\\.2f)/g, '[\\s\\S]*?')}$`,
  ),
}));

// The entry of PROGRAM_TEXTS a message is, with the number it holds, or null.
export function programText(message) {
  const said = message == null ? '' : String(message).trim();
  if (!said) return null;
  for (const entry of PROGRAM_PATTERNS) {
    const m = entry.re.exec(said);
    if (m) return { key: entry.key, site: entry.site || '', status: m[1] ? Number(m[1]) : undefined };
  }
  return null;
}

// These two name their cause in Chinese; the other languages drop it.
const CAUSED = new Set(['registered_signed_out', 'reset_signed_out']);

// The service's codes for its own failures whose text lives under another key: what
// happened on the way to the site, and what became of a session.
const CODE_KEYS = {
  site_unreachable: 'err.siteUnreachable',
  site_no_answer: 'err.siteNoAnswerAny',
  site_failed: 'err.siteUnusable',
  two_factor_required: 'err.twoFactor',
  sign_in_incomplete: 'err.noCredentials',
  session_not_saved: 'err.saveFailed',
  session_not_cleared: 'err.clearFailed',
  logout_not_cleared: 'err.logoutStoreFailed',
  logout_unconfirmed: 'err.logoutUnconfirmed',
  invalid_request: 'err.badRequest',
};

// A refusal in the site's own words: its code, and the words quoted in the others.
const SITE_REFUSED = 'site_refused';

// A failure's text from its code alone, in every language (the Chinese catalogue
// included): the service's text is only quoted where it carries what the code
// cannot (the site's own words, the cause of a half-done sign-up or reset), or for a
// code this module does not know.
export function localizeFailure(code, message) {
  const said = message == null ? '' : String(message).trim();
  const c = typeof code === 'string' ? code.toLowerCase() : '';
  if (c === SITE_REFUSED) {
    if (!said) return t('err.siteUnusable');
    return current === 'zh' ? said : t('err.siteRefused', { message: said });
  }
  if (CAUSED.has(c)) return current === 'zh' && said ? said : t(`err.${c}`);
  const key = CODE_KEYS[c] || (KNOWN_CODES.has(c) ? `err.${c}` : '');
  if (key) return t(key);
  if (!said) return t('err.noReason');
  return current === 'zh' ? said : t('err.notTranslated', { message: said });
}

export function localizeError(code, message) {
  const said = message == null ? '' : String(message);
  const c = typeof code === 'string' ? code.toLowerCase() : '';
  if (current === 'zh') return said || (KNOWN_CODES.has(c) ? t(`err.${c}`) : t('err.noReason'));
  if (CAUSED.has(c) || c === SITE_REFUSED || (CODE_KEYS[c] && c !== 'invalid_request')) return localizeFailure(c, said);
  const known = programText(said);
  if (known) return t(known.key, { status: known.status });
  if (KNOWN_CODES.has(c)) return t(`err.${c}`);
  // A text the page cannot know (most often the site's own words): shown as it came,
  // inside a sentence that says what it is and what to do.
  return said.trim() ? t('err.notTranslated', { message: said.trim() }) : t('err.noReason');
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
