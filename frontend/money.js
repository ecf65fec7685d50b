// Money as the account pages show it: every figure carries its currency, and a cost
// is never rounded away to nothing. Failures of the wallet, deposit and usage calls
// are said from their code, with what to do next.
import { BridgeError, usd } from './base.js';
import { t, fmtRmb, localizeFailure } from './i18n.js';

// Rounded to two decimals, halves up (1.005 gives 1.01, which n * 100 would miss).
export function cents(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  const sign = n < 0 ? -1 : 1;
  return (sign * Math.round(Number(`${Math.abs(n)}e2`))) / 100;
}

export const num = (value, fallback = 0) => {
  const n = typeof value === 'string' && value.trim() === '' ? NaN : Number(value);
  return Number.isFinite(n) ? n : fallback;
};

// An amount in a payment currency: US dollars or yuan, written the locale's way.
export function payMoney(value, currency) {
  return String(currency || '').toUpperCase() === 'USD' ? usd(value) : fmtRmb(value);
}

// A cost in dollars. Below ten cents it keeps two significant digits, so $0.0123 reads
// "$0.012" and a tiny cost never shows as $0.00.
export function costText(value) {
  const n = num(value);
  if (n > 0 && n < 0.1) {
    const shown = Number(n.toPrecision(2));
    const digits = Math.max(2, 1 - Math.floor(Math.log10(shown)));
    return `$${shown.toFixed(Math.min(digits, 20))}`;
  }
  return usd(n);
}

// What the page says for a failed call: the code's own text (in Chinese too, never the
// service's Chinese matched word by word), or the page's own text for a failure of the
// bridge itself.
export function failText(e) {
  if (e instanceof BridgeError) {
    if (e.text) return e.message;
    return localizeFailure(e.code, e.said, e.detail);
  }
  if (typeof e === 'function') return e();
  return e?.message ?? String(e ?? '');
}

export const codeOf = (e) => String(e?.code || '').toLowerCase();

// The texts a page keeps for a failure follow a change of language: keep the error,
// say it when drawn.
export const keyed = (key, params) => () => t(key, params);
