// The USDT/USDC deposit panel of the wallet page: the risk notice, the coins and
// networks, the deposit address with its QR code, an estimate of the balance a
// deposit gives, and the deposit history, read again every four seconds while the
// panel is on screen.
import { call, esc, icon, usd, when } from './base.js';
import { t } from './i18n.js';
import { state, renderInPlace, showDialog, closeDialog, showToast, copyText, workDone } from './shell.js';
import { cents, num, failText, codeOf } from './money.js';
import { qrSVG } from './qr.js';

const POLL_MS = 4000;
export const ESTIMATE_CHIPS = [5, 10, 20, 50, 100];
const RATE_SOURCES = {
  okx: 'usdt.rateSourceOkx',
  coingecko: 'usdt.rateSourceCoingecko',
  'er-api': 'usdt.rateSourceErApi',
  fixed: 'usdt.rateSourceFixed',
  'fixed-fallback': 'usdt.rateSourceFallback',
};
const TOKEN_NAMES = { USDT: 'Tether USD', USDC: 'USD Coin' };

export const panel = {
  data: null,
  loading: false,
  error: null,
  token: 'USDT',
  chainId: 'bsc',
  previewAmt: '10',
  owner: 0,
  active: false,
};

let timer = 0;
let inFlight = false;
let riskOpen = false;
let balanceHook = () => {};
let loadSeq = 0;

export function onBalance(fn) {
  balanceHook = typeof fn === 'function' ? fn : () => {};
}

// ---------------------------------------------------------------------------
// Pure rules

const upper = (s) => String(s ?? '').toUpperCase();
const chainsOf = (data) => (Array.isArray(data?.chains) ? data.chains : []);
const chainTokens = (c) => (Array.isArray(c?.tokens) && c.tokens.length ? c.tokens.map(upper) : ['USDT']);

// The coins on offer: the site's list, else every coin its networks name, else USDT.
export function tokensOf(data) {
  if (Array.isArray(data?.supported_tokens) && data.supported_tokens.length) return data.supported_tokens.map(upper);
  const seen = [];
  for (const c of chainsOf(data)) for (const tok of chainTokens(c)) if (!seen.includes(tok)) seen.push(tok);
  return seen.length ? seen : ['USDT'];
}

// The networks of a coin: those listing it, or all when none does.
export function chainsFor(data, token) {
  const all = chainsOf(data);
  const listing = all.filter((c) => chainTokens(c).includes(upper(token)));
  return listing.length ? listing : all;
}

export function currentChain(data, token, chainId) {
  const chains = chainsFor(data, token);
  return chains.find((c) => c.id === chainId) || chains[0] || null;
}

const ratio = (data) => {
  const r = Number(data?.pricing?.rmb_to_usd_ratio);
  return Number.isFinite(r) && r > 0 ? r : 1;
};

// Dollars of balance one coin buys.
export const usdPerToken = (data) => num(data?.rate?.effective_rate_cny) * ratio(data);

export function feePercent(data) {
  const p = data?.pricing?.fee_percent ?? data?.rate?.fee_percent;
  return num(p);
}

const bonusOn = (data) => data?.pricing?.first_bonus_on === true && data?.pricing?.first_bonus_elig === true;

export function minDeposit(chain) {
  const m = num(chain?.min_deposit_usdt, NaN);
  return Number.isFinite(m) && m > 0 ? m : 0;
}

// The estimate for an amount typed in coins.
export function calcPreview(data, chain, text) {
  const typed = num(String(text ?? '').trim().replace(',', '.'));
  const a = typed > 0 ? typed : 0;
  const net = a * (1 - feePercent(data) / 100);
  const credit = cents(net * usdPerToken(data));
  const bonus = bonusOn(data) ? num(data.pricing.first_bonus_usd) : 0;
  const min = minDeposit(chain);
  return { amount: a, credit, bonus, total: cents(credit + bonus), belowMin: a > 0 && a < min };
}

// The first deposit on its way, with how far along it is (percent).
export function liveDeposit(deposits) {
  const d = (Array.isArray(deposits) ? deposits : []).find((x) => x?.status === 'confirming' || x?.status === 'crediting');
  if (!d) return null;
  if (d.status === 'crediting') return { deposit: d, progress: 100 };
  const required = Math.max(1, num(d.required_confirmations));
  const confirmations = Math.min(required, Math.max(0, num(d.confirmations)));
  return { deposit: d, progress: Math.max(10, Math.round((confirmations / required) * 100)) };
}

export const shortHash = (h) => {
  const s = String(h ?? '');
  return s.length > 16 ? `${s.slice(0, 8)}…${s.slice(-6)}` : s;
};

// Deposits credited now that were not before.
export function newlyCredited(before, after) {
  const was = new Map((Array.isArray(before) ? before : []).map((d) => [String(d.id), d.status]));
  return (Array.isArray(after) ? after : []).filter((d) => d?.status === 'credited' && was.has(String(d.id)) && was.get(String(d.id)) !== 'credited');
}

const rateCell = (data, d) => (num(d.rate_cny_per_usdt) > 0 ? `$${(num(d.rate_cny_per_usdt) * ratio(data)).toFixed(4)}` : t('usdt.waitingConfirm'));

// ---------------------------------------------------------------------------
// Loading and polling

export function reset() {
  loadSeq++;
  stop();
  panel.data = null;
  panel.loading = false;
  panel.error = null;
  panel.token = 'USDT';
  panel.chainId = 'bsc';
  panel.previewAmt = '10';
  panel.owner = 0;
  panel.active = false;
  inFlight = false;
}

function stop() {
  clearTimeout(timer);
  timer = 0;
}

const onScreen = () => panel.active && state.phase === 'app' && state.screen === 'wallet' && state.snap?.signed_in === true;

export function setActive(on, uid) {
  if (panel.owner && uid && panel.owner !== uid) reset();
  panel.active = !!on;
  if (!on) stop();
}

function startPolling() {
  stop();
  if (!onScreen()) return;
  timer = setTimeout(async () => {
    timer = 0;
    if (!onScreen()) return;
    await refreshUsdtNow(false);
    startPolling();
  }, POLL_MS);
}

function pickDefaults() {
  const tokens = tokensOf(panel.data);
  if (!tokens.includes(upper(panel.token))) panel.token = tokens[0];
  const chains = chainsFor(panel.data, panel.token);
  if (!chains.some((c) => c.id === panel.chainId)) panel.chainId = chains.some((c) => c.id === 'bsc') ? 'bsc' : chains[0]?.id || '';
}

export async function ensureUsdtLoaded(notice) {
  const uid = num(state.snap?.user?.id);
  if (panel.owner && panel.owner !== uid) reset();
  panel.owner = uid;
  panel.active = true;
  if (notice) showRisk();
  if (panel.data) {
    startPolling();
    return;
  }
  if (panel.loading) return;
  const seq = ++loadSeq;
  panel.loading = true;
  panel.error = null;
  renderInPlace();
  try {
    const data = await call('GET', '/local/usdt?action=bootstrap');
    if (seq !== loadSeq) return;
    panel.data = data && typeof data === 'object' ? data : null;
    if (!panel.data) panel.error = () => t('usdt.loadFailed');
    else pickDefaults();
  } catch (e) {
    if (seq !== loadSeq) return;
    panel.error = e;
  }
  panel.loading = false;
  if (panel.data) startPolling();
  if (state.screen === 'wallet') renderInPlace();
}

export async function refreshUsdtNow(manual) {
  if (!panel.data || inFlight) return;
  inFlight = true;
  const data = panel.data;
  if (manual) renderInPlace();
  let status = null;
  let failure = null;
  try {
    status = await call('GET', '/local/usdt?action=status');
  } catch (e) {
    failure = e;
  }
  inFlight = false;
  if (panel.data !== data) return;
  if (failure) {
    if (manual) showToast(`${t('usdt.refreshFailedToast')}${codeOf(failure) ? ` · ${failText(failure)}` : ''}`);
    if (manual) renderInPlace();
    return;
  }
  const before = data.deposits;
  if (status?.rate && typeof status.rate === 'object') data.rate = status.rate;
  data.pricing = { ...(data.pricing || {}), first_bonus_elig: status?.first_bonus_elig === true, first_bonus_state: status?.first_bonus_state };
  if (Array.isArray(status?.deposits)) data.deposits = status.deposits;
  if (typeof status?.balance === 'number') balanceHook(status.balance);
  const fresh = newlyCredited(before, data.deposits);
  if (fresh.length) {
    const d = fresh[0];
    const bonus = d.bonus_status === 'granted' && num(d.bonus_usd) > 0 ? t('usdt.creditedBonusSuffix', { bonus: usd(d.bonus_usd) }) : '';
    showToast(t('usdt.creditedToast', { token: upper(d.token_symbol), credit: usd(d.credit_usd), bonus }));
    workDone();
  } else if (manual) {
    showToast(t('usdt.refreshedToast'));
  }
  if (state.screen === 'wallet') renderInPlace();
}

// ---------------------------------------------------------------------------
// The risk notice

function showRisk() {
  const chain = panel.data ? currentChain(panel.data, panel.token, panel.chainId) : null;
  const min = chain?.min_deposit_usdt ? String(chain.min_deposit_usdt) : '5';
  const items = ['usdt.riskItem1', 'usdt.riskItem2', 'usdt.riskItem3']
    .map((k) => `<li>${t(k, { min: esc(min) })}</li>`)
    .join('');
  const body =
    `<div class="risk"><p class="risk-lead">${esc(t('usdt.riskLead'))}</p><ol class="risk-items">${items}</ol>` +
    `<p class="risk-disclaimer">${t('usdt.riskDisclaimer')}</p></div>`;
  const bar = `<button type="button" class="btn btn-primary" data-action="usdt-risk-ok">${esc(t('usdt.riskConfirm'))}</button>`;
  showDialog(t('usdt.riskTitle'), body, bar, `<span class="status-chip tone-warn">${esc(t('usdt.riskBadge'))}</span>`);
  riskOpen = true;
}

export function dialogClosed() {
  riskOpen = false;
}

// ---------------------------------------------------------------------------
// The panel

function chipRow(items, label) {
  return `<div class="chip-row" role="radiogroup" aria-label="${esc(label)}">${items.join('')}</div>`;
}

function choice(action, attr, value, current, inner) {
  return (
    `<button type="button" class="choice${current ? ' is-current' : ''}" role="radio" aria-checked="${current}" ` +
    `data-action="${action}" data-${attr}="${esc(value)}">${inner}</button>`
  );
}

function statusPill(d) {
  const s = d.status;
  if (s === 'credited') return `<span class="status-chip tone-ok">${esc(t('usdt.statusCredited'))}</span>`;
  if (s === 'confirming') {
    return `<span class="status-chip tone-warn">${esc(
      t('usdt.statusConfirming', { confirmations: num(d.confirmations), required: Math.max(1, num(d.required_confirmations)) }),
    )}</span>`;
  }
  if (s === 'crediting') return `<span class="status-chip tone-warn">${esc(t('usdt.statusCrediting'))}</span>`;
  if (s === 'below_minimum') return `<span class="status-chip tone-err">${esc(t('usdt.statusBelowMin'))}</span>`;
  return `<span class="status-chip tone-plain">${esc(s)}</span>`;
}

export function calcHTML(data, chain, text) {
  const p = calcPreview(data, chain, text);
  const bonusPart = p.bonus > 0 ? t('usdt.calcBonusPart', { bonus: esc(usd(p.bonus)) }) : '';
  let out = `<p class="calc-line">${t('usdt.calcLine', { credit: esc(usd(p.credit)), bonusPart, total: esc(usd(p.total)) })}</p>`;
  if (p.belowMin) {
    out += `<p class="calc-warn" role="alert">${icon('info', 12)}${esc(t('usdt.belowMinWarn', { min: minDeposit(chain), token: panel.token }))}</p>`;
  }
  return out;
}

function historyHTML(data) {
  const deposits = Array.isArray(data.deposits) ? data.deposits : [];
  if (!deposits.length) return `<p class="quiet-line">${esc(t('usdt.historyEmpty'))}</p>`;
  const chains = chainsOf(data);
  return (
    `<ul class="rows deposit-rows">` +
    deposits
      .map((d) => {
        const chain = chains.find((c) => c.id === d.chain_id);
        const bonus = d.bonus_status === 'granted' && num(d.bonus_usd) > 0 ? `<span class="tag tag-bonus">${esc(t('usdt.bonusBadge'))} +${esc(usd(d.bonus_usd))}</span>` : '';
        const hash = d.tx_hash
          ? `<button type="button" class="link mono tx-hash" data-action="usdt-copy-tx" data-tx="${esc(d.tx_hash)}" title="${esc(t('usdt.copyTxTitle'))}">${esc(shortHash(d.tx_hash))}</button>`
          : '';
        return (
          `<li class="row deposit-row"><span class="row-main"><span class="row-title">${esc(d.amount_usdt)} ${esc(upper(d.token_symbol))}` +
          ` <span class="order-how">${esc(chain?.short_name || chain?.name || d.chain_id || '')}</span>${bonus}</span>` +
          `<span class="row-sub">${esc(when(d.created_at))} · ${esc(t('usdt.rateLabel'))} ${esc(rateCell(data, d))}${hash ? ' · ' : ''}${hash}</span></span>` +
          `<span class="row-end"><span class="deposit-credit">${d.status === 'credited' || num(d.credit_usd) > 0 ? esc(usd(d.credit_usd)) : '—'}</span>${statusPill(d)}</span></li>`
        );
      })
      .join('') +
    `</ul>`
  );
}

export function usdtPanelHTML() {
  if (panel.error && !panel.data) {
    return (
      `<div class="notice notice-err usdt-panel" role="alert"><span class="notice-icon">${icon('info', 15)}</span>` +
      `<div class="notice-body"><p class="notice-title">${esc(t('usdt.loadFailed'))}</p><p class="notice-text">${esc(failText(panel.error))}</p></div>` +
      `<div class="notice-actions"><button type="button" class="btn btn-small" data-action="usdt-retry">${icon('redo', 13)}${esc(t('usdt.retry'))}</button></div></div>`
    );
  }
  const data = panel.data;
  if (!data) return `<p class="loading-line usdt-panel" role="status">${icon('spinner', 13)}${esc(t('usdt.loading'))}</p>`;
  const tokens = tokensOf(data);
  const token = panel.token;
  const chains = chainsFor(data, token);
  const chain = currentChain(data, token, panel.chainId);
  const per = usdPerToken(data);
  const fee = feePercent(data);
  const source = t(RATE_SOURCES[data.rate?.source] || 'usdt.rateSourceLive');
  let html =
    `<div class="usdt-panel">` +
    `<div class="usdt-facts"><div class="usdt-fact"><span class="figure-label">${esc(t('usdt.rateLabel'))}</span>` +
    `<span class="usdt-fact-value">${esc(per > 0 ? `$${per.toFixed(4)}` : '—')}</span>` +
    `<span class="usdt-fact-sub">${esc(t('usdt.rateSub', { token }))} · ${esc(source)}</span></div>` +
    `<div class="usdt-fact"><span class="figure-label">${esc(t('usdt.feeLabel'))}</span>` +
    `<span class="usdt-fact-value">${esc(fee === 0 ? t('usdt.zeroFee') : `${fee.toFixed(2)}%`)}</span>` +
    `<span class="usdt-fact-sub">${esc(t('usdt.feeSub'))}</span></div>` +
    `<button type="button" class="btn btn-small btn-quiet usdt-notice-btn" data-action="usdt-notice">${icon('info', 13)}${esc(t('usdt.noticeBtn'))}</button></div>`;
  if (bonusOn(data)) {
    const bonus = usd(data.pricing.first_bonus_usd);
    html +=
      `<div class="notice notice-ok" role="note"><span class="notice-icon">${icon('gift', 15)}</span><div class="notice-body">` +
      `<p class="notice-title">${esc(t('usdt.bonusTitle', { bonus }))}</p><p class="notice-text">${esc(t('usdt.bonusDesc', { bonus }))}</p></div></div>`;
  }
  const live = liveDeposit(data.deposits);
  if (live) {
    const d = live.deposit;
    const lc = chainsOf(data).find((c) => c.id === d.chain_id);
    const params = {
      amount: d.amount_usdt,
      token: upper(d.token_symbol),
      chain: lc?.name || d.chain_id,
      confirmations: Math.min(Math.max(1, num(d.required_confirmations)), Math.max(0, num(d.confirmations))),
      required: Math.max(1, num(d.required_confirmations)),
    };
    html +=
      `<div class="notice notice-warn usdt-live" role="status"><span class="notice-icon">${icon('spinner', 15)}</span><div class="notice-body">` +
      `<p class="notice-title">${esc(t('usdt.liveDetectedTitle'))}</p>` +
      `<p class="notice-text">${esc(t(d.status === 'crediting' ? 'usdt.liveCreditingDesc' : 'usdt.liveConfirmingDesc', params))}</p>` +
      `<div class="progress" role="progressbar" aria-label="${esc(t('usdt.liveDetectedTitle'))}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${live.progress}">` +
      `<span data-css="width:${live.progress}%"></span></div></div></div>`;
  }
  html +=
    `<div class="usdt-row"><span class="usdt-row-label">${esc(t('usdt.tokenLabel'))}</span>` +
    chipRow(
      tokens.map((tok) =>
        choice(
          'usdt-token',
          'token',
          tok,
          tok === token,
          `<span class="choice-title">${esc(tok)}</span><span class="choice-sub">${esc(TOKEN_NAMES[tok] || tok)} · ${esc(
            t('usdt.chainCount', { count: chainsFor(data, tok).length }),
          )}</span>`,
        ),
      ),
      t('usdt.tokenAria'),
    ) +
    `</div>`;
  if (!chain) {
    html += `<p class="quiet-line">${esc(t('usdt.noNetworks'))}</p>`;
  } else {
    html +=
      `<div class="usdt-row"><span class="usdt-row-label">${esc(t('usdt.networkLabel'))}</span>` +
      chipRow(
        chains.map((c) =>
          choice(
            'usdt-chain',
            'chain',
            c.id,
            c.id === chain.id,
            `<span class="choice-title">${esc(c.name || c.id)}</span>${c.recommended ? `<span class="choice-badge">${esc(t('usdt.recommended'))}</span>` : ''}`,
          ),
        ),
        t('usdt.networkAria'),
      ) +
      `</div>`;
    const min = esc(chain.min_deposit_usdt || '0');
    const rule = t(chain.family === 'tron' ? 'usdt.minRuleTron' : 'usdt.minRuleEvm', { min, token: esc(token) });
    html += `<p class="usdt-rule">${rule}${token === 'USDC' ? ` ${esc(t('usdt.tronUsdtOnly'))}` : ''}</p>`;
    const address = String(chain.address || '');
    const qr = address ? qrSVG(address, { size: 136, label: t('usdt.qrAria') }) : '';
    html +=
      `<div class="usdt-address-box"><div class="usdt-address-main"><span class="figure-label">${esc(t('usdt.addressLabel'))}</span>` +
      `<code class="usdt-address" id="usdt-address">${esc(address)}</code>` +
      `<p class="usdt-only">${t('usdt.onlyDeposit', { token: esc(token), chain: esc(chain.name || chain.id) })}</p>` +
      `<div class="usdt-address-actions"><button type="button" class="btn btn-small" data-action="usdt-copy-address"${address ? '' : ' disabled'}>${icon('copy', 13)}${esc(
        t('usdt.copyAddress'),
      )}</button>` +
      `<button type="button" class="btn btn-small btn-quiet" data-action="usdt-refresh"${inFlight ? ' disabled aria-busy="true"' : ''}>${icon(
        inFlight ? 'spinner' : 'redo',
        13,
      )}${esc(t('usdt.refreshStatus'))}</button></div>` +
      `<p class="usdt-monitoring">${esc(t('usdt.monitoring'))} · ${esc(t('usdt.autoRefreshNote'))}</p></div>` +
      `${qr ? `<div class="usdt-qr">${qr}</div>` : ''}</div>`;
    html +=
      `<div class="usdt-calc"><label class="usdt-row-label" for="usdt-calc">${esc(t('usdt.calcLabel'))}</label>` +
      `<div class="amount-row"><span class="amount-input"><input id="usdt-calc" inputmode="decimal" autocomplete="off" value="${esc(panel.previewAmt)}" ` +
      `placeholder="${esc(t('usdt.calcPlaceholder'))}" aria-label="${esc(t('usdt.calcAria'))}"><span class="amount-suffix" aria-hidden="true">${esc(token)}</span></span>` +
      `<span class="amount-chips">${ESTIMATE_CHIPS.map(
        (v) => `<button type="button" class="chip" data-action="usdt-calc-chip" data-amount="${v}" aria-pressed="${String(num(panel.previewAmt) === v)}">${v} U</button>`,
      ).join('')}</span></div>` +
      `<div id="usdt-calc-out" aria-live="polite">${calcHTML(data, chain, panel.previewAmt)}</div></div>`;
  }
  html +=
    `<div class="usdt-history"><p class="redeem-history-title">${esc(t('usdt.historyTitle'))}</p>${historyHTML(data)}</div>` +
    `</div>`;
  return html;
}

// ---------------------------------------------------------------------------
// Wiring

export function painted() {
  // The polling follows the screen: a render that no longer shows the panel stops it.
  if (!document.querySelector('.usdt-panel')) stop();
}

export function input(e) {
  const el = e.target;
  if (el?.id !== 'usdt-calc') return false;
  panel.previewAmt = el.value;
  const out = document.getElementById('usdt-calc-out');
  const chain = panel.data ? currentChain(panel.data, panel.token, panel.chainId) : null;
  if (out && panel.data) out.innerHTML = calcHTML(panel.data, chain, el.value);
  return true;
}

export const actions = {
  'usdt-token': (el) => {
    panel.token = upper(el.dataset.token);
    const chains = chainsFor(panel.data, panel.token);
    if (!chains.some((c) => c.id === panel.chainId)) panel.chainId = chains[0]?.id || '';
    renderInPlace();
  },
  'usdt-chain': (el) => {
    panel.chainId = el.dataset.chain;
    const chain = currentChain(panel.data, panel.token, panel.chainId);
    const min = minDeposit(chain);
    if (min > 0 && num(panel.previewAmt) < min) panel.previewAmt = String(min);
    const field = document.getElementById('usdt-calc');
    if (field) field.value = panel.previewAmt;
    renderInPlace();
  },
  'usdt-calc-chip': (el) => {
    panel.previewAmt = String(el.dataset.amount);
    const field = document.getElementById('usdt-calc');
    if (field) field.value = panel.previewAmt;
    renderInPlace();
  },
  'usdt-copy-address': () => {
    const chain = currentChain(panel.data, panel.token, panel.chainId);
    if (chain?.address) copyText(chain.address, t('usdt.copiedAddressToast'));
  },
  'usdt-copy-tx': (el) => copyText(el.dataset.tx, t('usdt.copiedTxToast')),
  'usdt-refresh': () => refreshUsdtNow(true),
  'usdt-notice': () => showRisk(),
  'usdt-risk-ok': () => closeDialog(),
  'usdt-retry': () => {
    const uid = panel.owner;
    reset();
    panel.owner = uid;
    ensureUsdtLoaded(false);
  },
};

export const riskShown = () => riskOpen;
