// A group's saving against the official price, as a small tag with its working in
// the tooltip.
import { esc } from './base.js';
import { t, fmtDecimal } from './i18n.js';
import { snap, fxRate, money, pct, cutText, share } from './connect-state.js';

// The tooltip: cheaper or dearer by how much, and how that is worked out.
export function savingTitle(s) {
  const low = Number(s.low) || 0;
  const high = Number(s.high) || 0;
  const dearer = high <= 0;
  const text = cutText(low, high).replace(/^[-+]/, '');
  const head = t(dearer ? 'connect.savingDearer' : 'connect.savingCheaper', { pct: text });
  const topUp = Number(snap().pricing?.top_up) || 0;
  const fx = fxRate();
  const rate = fmtDecimal(Number(s.rate) || 0, 4);
  const paid =
    low !== high
      ? t('connect.savingPaidRange', { low: share(1 - high), high: share(1 - low) })
      : t('connect.savingPaidExact', {
          rate,
          gap: fmtDecimal(topUp * fx, 4),
          share: share(1 - high),
          estimated: s.estimated ? t('connect.savingEstimated') : '',
        });
  return `${head}\n${t('connect.savingSteps', { rate, topUp: `$${money(topUp)}`, fx: fmtDecimal(fx, 4), paid })}`;
}

export function savingText(g) {
  const s = g?.saving;
  if (!s) return '';
  return cutText(Number(s.low) || 0, Number(s.high) || 0);
}

export function savingTag(g) {
  const s = g?.saving;
  if (!s) return '';
  const dearer = (Number(s.high) || 0) <= 0;
  return `<span class="tag saving-tag${dearer ? ' more' : ''}" title="${esc(savingTitle(s))}">${esc(savingText(g))}</span>`;
}

export { pct };
