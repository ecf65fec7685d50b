// Texts, language choice and per-language formats for every page.
//
// What the shell does with this module:
//   - once, before the first render: startLocale(). It picks the language (a `lang` address
//     parameter, then the stored choice, then the system languages, then Chinese), stores a
//     `lang` parameter's choice, sets <html lang>, and follows choices made in other windows.
//   - onLocaleChange(listener): called after every switch (here or in another window); the
//     shell re-applies its static texts and renders.
//   - setLocale(code) from the language menu.
// Nothing here touches window, document, localStorage or navigator at import time, so the
// pure functions run under Node as well.

import zh from './locales/zh.js';
import en from './locales/en.js';
import ru from './locales/ru.js';

export const STORAGE_KEY = 'dir2iza_locale';

// Menu order.
export const LOCALES = Object.freeze([
  Object.freeze({ code: 'zh', label: '中文', short: '中', lang: 'zh-CN', intl: 'zh-CN' }),
  Object.freeze({ code: 'ru', label: 'Русский', short: 'RU', lang: 'ru', intl: 'ru-RU' }),
  Object.freeze({ code: 'en', label: 'English', short: 'EN', lang: 'en', intl: 'en-US' }),
]);

const CATALOGUES = { zh, en, ru };
const META = Object.fromEntries(LOCALES.map((m) => [m.code, m]));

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

// The shell's entry point (see the top of this file).
export function startLocale() {
  const search = typeof location !== 'undefined' ? location.search : '';
  let preferred = [];
  if (typeof navigator !== 'undefined') {
    preferred = navigator.languages?.length ? navigator.languages : [navigator.language];
  }
  const code = initLocale({ search, stored: readStored(), preferred });
  if (!followingStorage && typeof window !== 'undefined' && window.addEventListener) {
    followingStorage = true;
    window.addEventListener('storage', (event) => {
      if (event.key === STORAGE_KEY) followStoredLocale(event.newValue);
    });
  }
  return code;
}

function switchTo(code, { store }) {
  const next = normalizeLocale(code);
  if (!next || next === current) return false;
  current = next;
  if (store) writeStored(next);
  applyDocumentLang();
  notify();
  return true;
}

export function setLocale(code) {
  return switchTo(code, { store: true });
}

// Another window of the same origin changed the stored choice: follow it without writing
// it back (that would only echo the event).
export function followStoredLocale(value) {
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

export function t(key, params) {
  let text = lookup(key);
  if (text.includes(' | ')) {
    const forms = text.split(' | ');
    const count = params?.n != null ? params.n : params?.count != null ? params.count : 0;
    text = forms[Math.min(pluralIndex(count, forms.length), forms.length - 1)];
  }
  if (params == null) return text;
  return text.replace(PLACEHOLDER, (whole, name) =>
    own(params, name) && params[name] != null ? String(params[name]) : whole,
  );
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
  'journal_unavailable', 'not_cancellable',
]);

// Messages that come under a general code (unavailable and friends) but are worth a text.
const KNOWN_MESSAGES = new Map([
  ['读不到网站的注册设置，请检查网络后重试。', 'err.authOptionsUnavailable'],
  ['当前环境无法打开外部页面', 'err.cannotOpenExternal'],
  ['这台电脑不能一键安装，请从官网下载', 'err.cannotOneClickInstall'],
  ['这个版本不能自动更新', 'err.noAutoUpdate'],
  ['请先登录', 'err.loginRequired'],
]);

// These two name their cause in Chinese; the other languages drop it.
const CAUSED = new Set(['registered_signed_out', 'reset_signed_out']);

export function localizeError(code, message) {
  const said = message == null ? '' : String(message);
  if (current === 'zh') return said;
  const c = typeof code === 'string' ? code.toLowerCase() : '';
  if (CAUSED.has(c)) return t(`err.${c}`);
  if (KNOWN_MESSAGES.has(said)) return t(KNOWN_MESSAGES.get(said));
  if (KNOWN_CODES.has(c)) return t(`err.${c}`);
  return said;
}

const FX_SOURCES = new Map([
  ['中国外汇交易中心 人民币汇率中间价', 'fx.cfets'],
  ['预览用的固定汇率', 'fx.previewFixed'],
  ['站点设定的汇率', 'fx.siteFixed'],
]);

export function localizeFxSource(source) {
  if (source == null) return '';
  const key = FX_SOURCES.get(String(source).trim());
  return key ? t(key) : String(source);
}

const PER_UNIT = new Map([
  ['张', 'models.perImage'],
  ['秒', 'models.perSecond'],
  ['次', 'models.perCall'],
]);

export function localizePerUnit(unit) {
  const u = unit == null ? '' : String(unit);
  const key = PER_UNIT.get(u.trim());
  return key ? t(key) : t('models.perGeneric', { unit: u });
}

export function localizeModelNote(note) {
  if (note == null || note === '') return '';
  return String(note).trim() === '未写时长按 8 秒计' ? t('models.videoDefaultNote') : String(note);
}

// The six promotion-code messages of the service, by the text it sends.
const PROMO_MESSAGES = new Map([
  ['没有这个优惠码。', 'err.promo_code_not_found'],
  ['这个优惠码已过期。', 'err.promo_code_expired'],
  ['这个优惠码已停用。', 'err.promo_code_disabled'],
  ['这个优惠码已经被领完了。', 'err.promo_code_max_used'],
  ['你已经用过这个优惠码了。', 'err.promo_code_already_used'],
  ['优惠码无效。', 'err.promo_code_invalid'],
]);

export function localizeCodeCheck(kind, answer) {
  const valid = Boolean(answer?.valid);
  const message = answer?.message == null ? '' : String(answer.message);
  if (current === 'zh') return message;
  if (kind === 'invitation') return t(valid ? 'login.inviteValid' : 'login.inviteInvalid');
  if (valid) {
    const bonus = /\$\d+(?:\.\d+)?/.exec(message);
    return bonus ? t('login.promoValidBonus', { bonus: bonus[0] }) : t('login.promoValid');
  }
  const trimmed = message.trim();
  if (!trimmed) return t('err.promo_code_invalid');
  const key = PROMO_MESSAGES.get(trimmed);
  return key ? t(key) : message;
}

const NOT_SAVED = '账号注册好了，也已登录，但没能保存登录状态';

export function localizeSignupNotice(message) {
  const said = message == null ? '' : String(message);
  if (current === 'zh') return said;
  return said.startsWith(NOT_SAVED) ? t('login.registeredNotSaved') : said;
}
