// The connect page: the user's groups (channels) from the snapshot, with the
// snapshot's problem and a low-balance notice above them.
import { esc, icon, logo, usd } from './base.js';
import { t, fmtDecimal } from './i18n.js';
import { state, hasUser, balance } from './shell.js';

function notice(tone, title, text, actions = '') {
  return (
    `<div class="notice notice-${tone}" role="${tone === 'err' ? 'alert' : 'status'}">` +
    `<span class="notice-icon">${icon('info', 15)}</span><div class="notice-body">` +
    `<p class="notice-title">${esc(title)}</p>${text ? `<p class="notice-text">${esc(text)}</p>` : ''}</div>` +
    `${actions ? `<div class="notice-actions">${actions}</div>` : ''}</div>`
  );
}

// The last failed snapshot read, with a way to try again.
function problemNotice() {
  if (!state.problem) return '';
  const groups = state.snap?.groups || [];
  const title = !groups.length ? 'connect.problemUnlisted' : state.stale ? 'connect.problemStale' : 'connect.problemPartial';
  return notice(
    'err',
    t(title),
    state.problem.message,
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

const PLATFORM_LOGOS = { anthropic: 'anthropic', openai: 'openai', gemini: 'gemini', antigravity: 'gemini', grok: 'grok' };

export function groupLine(g) {
  const rate = Number(g.rate_multiplier);
  const rateText = rate && rate !== 1 ? t('connect.rateMultiplier', { rate: fmtDecimal(rate, 3) }) : '';
  const kind = PLATFORM_LOGOS[String(g.platform || '').toLowerCase()];
  const imageOnly = g.abilities && g.abilities.image && !g.abilities.chat;
  return (
    `<li class="row group-row"><span class="row-logo">${logo(kind || (imageOnly ? 'image' : 'layers'))}</span>` +
    `<span class="row-main"><span class="row-title">${esc(g.name)}</span>` +
    `${g.description ? `<span class="row-sub">${esc(g.description)}</span>` : ''}</span>` +
    `${rateText ? `<span class="row-end tag">${esc(rateText)}</span>` : ''}</li>`
  );
}

function view() {
  const groups = Array.isArray(state.snap?.groups) ? state.snap.groups : [];
  let body = problemNotice() + lowBalanceNotice();
  if (groups.length) {
    body +=
      `<section class="section" aria-labelledby="channels-title"><div class="section-head">` +
      `<h2 class="section-title" id="channels-title">${esc(t('connect.channelsTitle'))}</h2></div>` +
      `<ul class="card rows">${groups.map(groupLine).join('')}</ul></section>`;
  } else if (!state.problem) {
    body += `<div class="empty">${icon('layers', 18)}<p>${esc(t('connect.emptyNoGroup'))}</p></div>`;
  }
  return `<h1 class="visually-hidden">${esc(t('connect.title'))}</h1>${body}`;
}

export const page = { name: 'connect', tab: 'nav.connect', view };
