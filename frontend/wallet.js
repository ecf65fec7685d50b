// The wallet page: the balance, the choice of payment method, the amount form with its
// quote, the order dialog that follows an order until it is credited, the recent
// orders, redemption codes, and (through usdt.js) the USDT/USDC deposit panel.
//
// Money is never asked for twice by accident: each new order carries a fresh request
// id that a retry repeats, and an order whose outcome is unknown is shown as unknown,
// with the way to check it, never as a failure to try again.
import { call, esc, icon, usd, when, methodLabel, methodShortLabel, payIcon } from './base.js';
import { t } from './i18n.js';
import {
  state,
  render,
  renderInPlace,
  refresh,
  showDialog,
  closeDialog,
  showToast,
  wag,
  workDone,
  say,
} from './shell.js';
import { pageHead, applyCss } from './figures.js';
import { cents, num, payMoney, failText, codeOf, keyed } from './money.js';
import * as usdt from './usdt.js';

// ---------------------------------------------------------------------------
// State

const POLL_MS = 5000;
const AMOUNT_CHIPS = [20, 50, 100];
const ONLINE = ['alipay', 'wxpay'];

export const wallet = {
  data: null, // the last wallet answer
  error: null, // the last load's failure
  loading: false,
  seq: 0,
  usd: '50', // the typed amount, in dollars of balance
  method: '', // the chosen method: alipay, wxpay or usdt
  fieldError: null, // text function under the amount field
  payment: null, // the order dialog: { requestId, amount, method, result, error, busy }
  redeem: { busy: false, result: null, error: null, fieldError: null },
};

let pollTimer = 0;
let dialogOpen = false;

// ---------------------------------------------------------------------------
// Pure rules

// USD of balance per unit paid; 1 when the site sends none.
export function multiplier(checkout) {
  const r = Number(checkout?.balance_recharge_multiplier);
  return Number.isFinite(r) && r > 0 ? r : 1;
}

// The typed text shows totals while it is digits with at most two decimals...
export const amountShaped = (text) => /^\d+(\.\d{0,2})?$/.test(String(text ?? '').trim()) && Number(text) > 0;
// ...and is sent only when it is a finished number.
export const amountFinished = (text) => /^\d+(\.\d{1,2})?$/.test(String(text ?? '').trim());

// The quote of a typed dollar amount: what is paid and what bonus comes with it.
export function quotePayment(checkout, u) {
  const r = multiplier(checkout);
  const amount = cents(num(u) / r);
  let tier = null;
  for (const candidate of Array.isArray(checkout?.recharge_bonus_tiers) ? checkout.recharge_bonus_tiers : []) {
    const min = num(candidate?.min_amount, NaN);
    if (!Number.isFinite(min) || min > amount) continue;
    if (!tier || min > num(tier.min_amount)) tier = candidate;
  }
  const percent = tier ? num(tier.bonus_percent) : 0;
  if (checkout?.recharge_bonus_mode === 'discount') {
    return { amount, paid: cents(amount * (1 - percent / 100)), bonus: 0, percent };
  }
  return { amount, paid: amount, bonus: cents((num(u) * percent) / 100), percent };
}

export function onlineMethods(w) {
  const checkout = w?.checkout;
  if (!checkout || checkout.balance_disabled === true || w.checkout_error) return [];
  const methods = checkout.methods && typeof checkout.methods === 'object' ? checkout.methods : {};
  return Object.entries(methods)
    .filter(([id, m]) => ONLINE.includes(id) && m && typeof m === 'object')
    .map(([id, m]) => ({ id, ...m }));
}

export const usdtOffered = (w) => !!(w?.usdt_config && w.usdt_config.visible === true);

// The method shown as chosen: the user's choice while it is offered, else the first
// online method, else USDT, else none.
export function selectedMethod(w, chosen) {
  const online = onlineMethods(w);
  const crypto = usdtOffered(w);
  if (chosen === 'usdt' && crypto) return 'usdt';
  if (online.some((m) => m.id === chosen)) return chosen;
  if (online.length) return online[0].id;
  return crypto ? 'usdt' : '';
}

export function usdtTokens(config) {
  const list = Array.isArray(config?.supported_tokens) && config.supported_tokens.length ? config.supported_tokens : ['USDT', 'USDC'];
  return list.map((s) => String(s).toUpperCase());
}

// What stops the typed amount from becoming an order: a text function, or null.
export function amountProblem(w, methodId, text) {
  const checkout = w?.checkout;
  const typed = String(text ?? '').trim();
  const q = quotePayment(checkout, typed);
  if (!amountFinished(typed) || !(q.amount > 0)) return keyed('wallet.errAmountInvalid');
  const m = onlineMethods(w).find((x) => x.id === methodId);
  const min = num(m?.single_min);
  const max = num(m?.single_max);
  if (min > 0 && q.paid < min) return keyed('wallet.errAmountMin', { min: payMoney(min, m.currency) });
  if (max > 0 && q.paid > max) return keyed('wallet.errAmountMax', { max: payMoney(max, m.currency) });
  return null;
}

const ORDER_TONES = { PENDING: 'warn', PAID: 'warn', RECHARGING: 'warn', COMPLETED: 'ok' };

export function orderChip(status) {
  const s = String(status || '').toUpperCase();
  if (ORDER_TONES[s]) return { label: t(`wallet.orderStatus.${s}`), tone: ORDER_TONES[s] };
  return { label: t('wallet.orderStatus.CLOSED'), tone: 'plain' };
}

const UNRESOLVED = new Set(['pending', 'processing', 'unknown']);
const SETTLED = new Set(['credited', 'closed']);

// Failures that say the order was not placed, so a new submit may start afresh.
const NOT_PLACED = new Set(['invalid_request', 'request_conflict', 'login_required', 'http']);

// Whether the dialog still follows an order the user has to settle before a new one.
export function unresolved(p) {
  if (!p) return false;
  const r = p.result || {};
  if (SETTLED.has(r.state)) return false;
  if (num(r.order_id) > 0) return true;
  if (p.busy) return true;
  return !!p.error && !NOT_PLACED.has(codeOf(p.error));
}

// Whether an answer calls for asking again in five seconds.
export const shouldPoll = (p) => !!p && !p.busy && num(p.result?.order_id) > 0 && UNRESOLVED.has(p.result?.state);

// Whether the order may have been placed although no order id came back: the user is
// sent to the orders instead of being offered to pay again.
export const uncertain = (p) => !!p && !num(p.result?.order_id) && (codeOf(p.error) === 'payment_uncertain' || codeOf(p.error) === 'journal_unavailable');

// What the dialog shows for its state.
export function dialogModel(p, w) {
  const r = multiplier(w?.checkout);
  const res = p.result || {};
  const order = res.order || null;
  const pay = res.payment || null;
  const orderId = num(res.order_id) || num(order?.id) || num(pay?.order_id);
  // Without an order id nothing is known to exist: the answer's "unknown" only says so.
  const stateName = orderId > 0 ? res.state || 'unknown' : '';
  let chip;
  if (p.busy && !stateName) chip = { key: 'wallet.dialogStatus.busy', tone: 'warn' };
  // A failure that does not say the order was refused (the answer was lost on the way,
  // the service could not be reached) leaves open whether it exists: trying again
  // repeats the request id, so it finds that order rather than placing a second one.
  else if (!stateName && p.error && !NOT_PLACED.has(codeOf(p.error))) chip = { key: 'wallet.dialogStatus.unknown', tone: 'warn' };
  else if (!stateName) chip = { key: 'wallet.dialogStatus.notCreated', tone: p.error ? 'err' : 'plain' };
  else chip = { key: `wallet.dialogStatus.${stateName}`, tone: { pending: 'warn', processing: 'warn', credited: 'ok', closed: 'plain', unknown: 'warn' }[stateName] || 'warn' };
  if (uncertain(p)) chip = { key: 'wallet.dialogStatus.unknown', tone: 'warn' };
  const baseAmount = order ? num(order.amount) : pay ? num(pay.amount) : num(p.amount);
  const currency = pay?.currency || order?.currency || 'CNY';
  const paid = pay && pay.pay_amount != null ? num(pay.pay_amount) : order && order.pay_amount != null ? num(order.pay_amount) : num(p.amount);
  let hint;
  if (uncertain(p)) hint = keyed('wallet.dialogHintUncertain');
  else if (!stateName && p.error && !p.busy && !NOT_PLACED.has(codeOf(p.error))) hint = keyed('wallet.dialogHintLost');
  else if (!stateName) hint = p.busy || !p.error ? keyed('wallet.dialogHintCreating') : null;
  else if (stateName === 'pending') hint = keyed('wallet.dialogHintPending', { method: methodShortLabel(p.method) || p.method, amount: payMoney(paid, currency) });
  else if (stateName === 'processing') hint = keyed('wallet.dialogHintProcessing');
  else if (stateName === 'credited') hint = typeof res.balance === 'number' ? keyed('wallet.dialogHintCreditedBal', { balance: usd(res.balance) }) : keyed('wallet.dialogHintCredited');
  else if (stateName === 'closed') hint = keyed('wallet.dialogHintClosed');
  else hint = keyed('wallet.dialogHintUnknown');
  let buttons;
  if (SETTLED.has(stateName)) buttons = ['done'];
  else if (uncertain(p)) buttons = ['orders', 'later', 'dismiss'];
  // A refused request would be refused again: the user changes the amount instead.
  else if (!orderId) buttons = p.error && NOT_PLACED.has(codeOf(p.error)) ? ['later'] : ['later', 'retry'];
  else buttons = stateName === 'pending' ? ['check', 'openPay'] : ['check'];
  return { chip, credit: cents(baseAmount * r), paid, currency, hint, orderId, buttons, state: stateName };
}

// ---------------------------------------------------------------------------
// Loading

function userId() {
  return num(state.snap?.user?.id);
}

export async function loadWallet() {
  const seq = ++wallet.seq;
  const uid = userId();
  wallet.loading = true;
  let data = null;
  let failure = null;
  try {
    data = await call('GET', '/local/wallet');
  } catch (e) {
    failure = e;
  }
  if (seq !== wallet.seq || uid !== userId() || state.phase !== 'app') return;
  wallet.loading = false;
  if (!failure) {
    wallet.data = data && typeof data === 'object' ? data : null;
    wallet.error = null;
  } else {
    if (failure.data && typeof failure.data === 'object') wallet.data = failure.data;
    wallet.error = failure;
    if (codeOf(failure) === 'login_required') {
      await refresh();
      render(true);
      return;
    }
  }
  syncUsdt(false);
  if (state.screen === 'wallet') renderInPlace();
}

// Tells the deposit panel whether it is on screen, and loads it when it is.
function syncUsdt(notice) {
  const on = state.phase === 'app' && state.screen === 'wallet' && selectedMethod(wallet.data, wallet.method) === 'usdt';
  usdt.setActive(on, userId());
  if (on) usdt.ensureUsdtLoaded(notice);
}

function walletBalance() {
  const b = wallet.data?.user?.balance;
  if (typeof b === 'number' && Number.isFinite(b)) return b;
  const s = state.snap?.user?.balance;
  return typeof s === 'number' && Number.isFinite(s) ? s : 0;
}

function setBalance(b) {
  if (typeof b !== 'number' || !Number.isFinite(b)) return;
  if (wallet.data?.user) wallet.data.user.balance = b;
  if (state.snap?.user) state.snap.user.balance = b;
}

usdt.onBalance(setBalance);

// ---------------------------------------------------------------------------
// Views

function chipHTML(label, tone) {
  return `<span class="status-chip tone-${esc(tone)}">${esc(label)}</span>`;
}

function balanceStrip() {
  const r = Number(wallet.data?.checkout?.balance_recharge_multiplier);
  const rate = Number.isFinite(r) && r > 0 ? t('wallet.rateFormula', { rate: cents(1 / r).toFixed(2) }) : t('wallet.rateUnavailable');
  const b = walletBalance();
  return (
    `<div class="card wallet-strip">` +
    `<div class="wallet-figure"><span class="figure-label">${esc(t('wallet.availableBalance'))}</span>` +
    `<span class="figure${b < 1 ? ' is-low' : ''}">${esc(usd(b))}</span></div>` +
    `<div class="wallet-figure"><span class="figure-label">${esc(t('wallet.rechargeRate'))}</span>` +
    `<span class="wallet-rate">${esc(rate)}</span></div></div>`
  );
}

function methodTile(id, title, sub, current, iconHTML) {
  return (
    `<button type="button" class="method-tile${current ? ' is-current' : ''}" role="radio" aria-checked="${current}" ` +
    `data-action="wallet-method" data-method="${esc(id)}">${iconHTML}` +
    `<span class="method-text"><span class="method-title">${esc(title)}</span><span class="method-sub">${esc(sub)}</span></span>` +
    `${current ? `<span class="method-check">${icon('check', 13)}</span>` : ''}</button>`
  );
}

function methodTiles(selected) {
  const w = wallet.data;
  const tiles = onlineMethods(w).map((m) => {
    const min = num(m.single_min);
    const max = num(m.single_max);
    const sub =
      min > 0 || max > 0
        ? t('wallet.limitRange', { min: payMoney(min, m.currency), max: max > 0 ? payMoney(max, m.currency) : t('wallet.limitUnlimited') })
        : t('wallet.autoCredit');
    return methodTile(m.id, methodLabel(m.id) || m.display_name || m.id, sub, selected === m.id, payIcon(m.id));
  });
  if (usdtOffered(w)) {
    const cfg = w.usdt_config;
    const title = usdtTokens(cfg).includes('USDC') ? 'USDT / USDC' : 'USDT';
    const sub = num(cfg.fee_percent) === 0 ? t('wallet.usdtZeroFeeSub') : t('wallet.usdtInstantSub');
    tiles.push(methodTile('usdt', title, sub, selected === 'usdt', `<span class="pay-icon pay-icon-usdt" aria-hidden="true">₮</span>`));
  }
  if (!tiles.length) return `<p class="quiet-line">${esc(t('wallet.noOnlineMethods'))}</p>`;
  return `<div class="method-tiles" role="radiogroup" aria-label="${esc(t('wallet.paymentMethod'))}">${tiles.join('')}</div>`;
}

// The receive line under the amount: what the typed amount gives and costs.
export function totalsText(w, text) {
  if (!amountShaped(text)) return { get: '—', pay: '' };
  const q = quotePayment(w?.checkout, text);
  const methods = onlineMethods(w);
  const m = methods.find((x) => x.id === selectedMethod(w, wallet.method));
  const pay = t('wallet.needPay', { amount: payMoney(q.paid, m?.currency) }) + (q.bonus > 0 ? t('wallet.bonusPart', { bonus: usd(q.bonus) }) : '');
  return { get: usd(cents(num(text) + q.bonus)), pay };
}

function totalsHTML() {
  const { get, pay } = totalsText(wallet.data, wallet.usd);
  return `<span class="receive-figure">${esc(get)}</span>${pay ? `<span class="receive-pay">${esc(pay)}</span>` : ''}`;
}

function amountForm() {
  const p = wallet.payment;
  const pending = unresolved(p) && !p.busy;
  const busy = !!p?.busy;
  const fieldError = wallet.fieldError ? wallet.fieldError() : '';
  const chips = AMOUNT_CHIPS.map(
    (v) =>
      `<button type="button" class="chip amount-chip" data-action="wallet-amount" data-usd="${v}" aria-pressed="${String(Number(wallet.usd) === v && amountShaped(wallet.usd))}">$${v}</button>`,
  ).join('');
  const checkout = wallet.data?.checkout || {};
  const notes = [];
  if (num(checkout.recharge_fee_rate) > 0) notes.push(t('wallet.feeNote', { rate: num(checkout.recharge_fee_rate).toFixed(2) }));
  if (checkout.recharge_bonus_notice) notes.push(String(checkout.recharge_bonus_notice));
  const label = busy ? t('wallet.dialogStatus.busy') : pending ? t('wallet.viewPendingOrder') : t('wallet.createOrder');
  return (
    `<form id="wallet-pay" class="pay-form" novalidate>` +
    `<div class="field${fieldError ? ' is-invalid' : ''}"><label for="wallet-usd">${esc(t('wallet.amountLabel'))}</label>` +
    `<div class="amount-row"><span class="amount-input"><span class="amount-prefix" aria-hidden="true">$</span>` +
    `<input id="wallet-usd" name="usd" inputmode="decimal" autocomplete="off" value="${esc(wallet.usd)}" ` +
    `aria-label="${esc(t('wallet.customAmountAria'))}"${fieldError ? ' aria-invalid="true" aria-describedby="wallet-usd-error"' : ''}></span>` +
    `<span class="amount-chips">${chips}</span></div>` +
    `<p class="field-error" id="wallet-usd-error" role="alert"${fieldError ? '' : ' hidden'}>${esc(fieldError)}</p></div>` +
    `<div class="receive-line"><span class="receive-label">${esc(t('wallet.receiveLabel'))}</span>` +
    `<span class="receive-totals" id="wallet-totals" aria-live="polite">${totalsHTML()}</span></div>` +
    `<button type="submit" class="btn btn-primary pay-submit"${busy ? ' disabled aria-busy="true"' : ''}>` +
    `${busy ? icon('spinner', 13) : ''}<span class="btn-label">${esc(label)}</span></button>` +
    `${pending ? `<p class="field-hint">${esc(t('wallet.pendingHint'))}</p>` : ''}` +
    notes.map((n) => `<p class="field-hint">${esc(n)}</p>`).join('') +
    `</form>`
  );
}

function ordersSection() {
  const w = wallet.data;
  const orders = Array.isArray(w?.orders) ? w.orders.slice(0, 10) : [];
  const r = multiplier(w?.checkout);
  let body;
  if (!orders.length) {
    body = `<p class="quiet-line">${esc(w?.order_error ? '' : t('wallet.noOrders'))}</p>`;
  } else {
    body =
      `<ul class="card rows order-rows">` +
      orders
        .map((o) => {
          const type = String(o.payment_type || '').toLowerCase();
          const crypto = type === 'usdt' || type === 'usdc';
          const paid = o.pay_amount != null ? o.pay_amount : o.amount;
          const how = crypto ? t('wallet.cryptoDeposit') : `${methodLabel(type) || type} · ${payMoney(paid, o.currency)}`;
          const chip = orderChip(o.status);
          const view =
            String(o.status || '').toUpperCase() === 'PENDING' && num(o.id) > 0
              ? `<button type="button" class="btn btn-small" data-action="wallet-view-order" data-order="${esc(o.id)}">${esc(t('wallet.viewOrderBtn'))}</button>`
              : '';
          return (
            `<li class="row order-row"><span class="row-main"><span class="row-title">${esc(usd(cents(num(o.amount) * r)))}` +
            ` <span class="order-how">${esc(how)}</span></span>` +
            `<span class="row-sub">${esc(when(o.created_at))} · #${esc(o.id)}</span></span>` +
            `<span class="row-end">${chipHTML(chip.label, chip.tone)}${view}</span></li>`
          );
        })
        .join('') +
      `</ul>`;
  }
  return (
    `<section class="section" aria-labelledby="orders-title"><div class="section-head">` +
    `<h2 class="section-title" id="orders-title">${esc(t('wallet.recentOrdersTitle'))}</h2>` +
    `<button type="button" class="link section-link" data-action="orders">${esc(t('menu.ordersOnSite'))}${icon('external', 11)}</button></div>` +
    `${body}</section>`
  );
}

// ---- redemption -----------------------------------------------------------------------

export const REDEEM_MAX_BYTES = 128;

export function redeemProblem(code) {
  const c = String(code ?? '').trim();
  if (!c) return keyed('wallet.redeemEmpty');
  if (new TextEncoder().encode(c).length > REDEEM_MAX_BYTES) return keyed('wallet.redeemTooLong');
  return null;
}

// What a finished redemption gave.
export function redeemResultText(res) {
  const value = num(res?.value);
  if (String(res?.type || '').toLowerCase() === 'balance') {
    return typeof res.new_balance === 'number'
      ? t('wallet.redeemedBalanceNow', { value: usd(value), balance: usd(res.new_balance) })
      : t('wallet.redeemedBalance', { value: usd(value) });
  }
  if (res?.group_name) return t('wallet.redeemedGroup', { group: res.group_name, days: num(res.validity_days) });
  return t('wallet.redeemedOther');
}

// What to do after a failed redemption, by its code.
const REDEEM_NEXT = { redeem_uncertain: 'refresh', redeem_code_locked: 'refresh', redeem_code_used: 'history' };

function redeemSection() {
  const rd = wallet.redeem;
  const fieldError = rd.fieldError ? rd.fieldError() : '';
  let outcome = '';
  if (rd.error) {
    const next = REDEEM_NEXT[codeOf(rd.error)];
    const uncertainOne = codeOf(rd.error) === 'redeem_uncertain';
    outcome =
      `<div class="problem${uncertainOne ? ' is-uncertain' : ''}" role="alert">${icon('info', 14)}<span class="problem-text">${esc(failText(rd.error))}</span>` +
      (next === 'refresh' ? `<button type="button" class="btn btn-small" data-action="wallet-reload">${icon('redo', 12)}${esc(t('common.refresh'))}</button>` : '') +
      `</div>`;
  } else if (rd.result) {
    outcome = `<p class="redeem-done" role="status">${icon('check', 14)}<span>${esc(redeemResultText(rd.result))}</span></p>`;
  }
  const history = Array.isArray(wallet.data?.redemptions) ? wallet.data.redemptions.slice(0, 5) : [];
  const rows = history.length
    ? `<ul class="rows redeem-rows">${history
        .map((h) => {
          const isBalance = String(h.type || '').toLowerCase() === 'balance';
          const what = isBalance ? `+${usd(num(h.value))}` : h.group?.name || h.type || '';
          return (
            `<li class="row redeem-row"><span class="row-main"><span class="row-title mono">${esc(maskCode(h.code))}</span>` +
            `<span class="row-sub">${esc(when(h.used_at || h.created_at))}</span></span><span class="row-end">${esc(what)}</span></li>`
          );
        })
        .join('')}</ul>`
    : '';
  return (
    `<section class="section" aria-labelledby="redeem-title"><div class="section-head">` +
    `<h2 class="section-title" id="redeem-title">${esc(t('wallet.redeemTitle'))}</h2></div>` +
    `<div class="card redeem-card"><form id="wallet-redeem" class="redeem-form" novalidate>` +
    `<div class="field${fieldError ? ' is-invalid' : ''}"><label for="wallet-redeem-code" class="visually-hidden">${esc(t('wallet.redeemLabel'))}</label>` +
    `<input id="wallet-redeem-code" name="code" autocomplete="off" spellcheck="false" placeholder="${esc(t('wallet.redeemLabel'))}"` +
    `${rd.busy ? ' readonly' : ''}${fieldError ? ' aria-invalid="true"' : ''}>` +
    `<p class="field-error" role="alert"${fieldError ? '' : ' hidden'}>${esc(fieldError)}</p></div>` +
    `<button type="submit" class="btn"${rd.busy ? ' disabled aria-busy="true"' : ''}>${rd.busy ? icon('spinner', 13) : icon('gift', 13)}` +
    `<span class="btn-label">${esc(t(rd.busy ? 'wallet.redeemBusy' : 'wallet.redeemBtn'))}</span></button></form>` +
    `${outcome}${wallet.data?.redemption_error ? `<p class="quiet-line">${esc(t('wallet.redemptionsFailed'))}</p>` : ''}` +
    `${rows ? `<p class="redeem-history-title">${esc(t('wallet.redemptionsTitle'))}</p>${rows}` : ''}</div></section>`
  );
}

// A code in the history shows its ends only.
export function maskCode(code) {
  const c = String(code ?? '');
  return c.length > 10 ? `${c.slice(0, 4)}…${c.slice(-4)}` : c;
}

function problemLine() {
  const parts = [];
  if (wallet.error) parts.push(failText(wallet.error));
  if (wallet.data?.order_error) parts.push(t('wallet.ordersFailed'));
  if (wallet.data?.checkout_error) parts.push(t('wallet.checkoutFailed'));
  if (!parts.length) return '';
  return (
    `<div class="notice notice-err" role="alert"><span class="notice-icon">${icon('info', 15)}</span>` +
    `<div class="notice-body">${parts.map((p) => `<p class="notice-text">${esc(p)}</p>`).join('')}</div>` +
    `<div class="notice-actions"><button type="button" class="btn btn-small" data-action="wallet-reload"${wallet.loading ? ' disabled' : ''}>` +
    `${icon('redo', 13)}${esc(t('common.retry'))}</button></div></div>`
  );
}

function view() {
  const w = wallet.data;
  const head = pageHead('wallet.title') + `<p class="page-lede">${esc(t('wallet.lede'))}</p>`;
  if (!w) {
    return head + problemLine() + (wallet.error ? '' : `<p class="loading-line" role="status">${icon('spinner', 13)}${esc(t('wallet.loading'))}</p>`);
  }
  const selected = selectedMethod(w, wallet.method);
  const topUp =
    `<section class="section" aria-labelledby="topup-title"><div class="section-head">` +
    `<h2 class="section-title" id="topup-title">${esc(t('wallet.topUpSection'))}</h2>` +
    `${wallet.loading ? `<span class="section-note">${icon('spinner', 11)}${esc(t('common.loading'))}</span>` : ''}</div>` +
    `<div class="card topup-card">${methodTiles(selected)}` +
    `${selected === 'usdt' ? usdt.usdtPanelHTML() : selected ? amountForm() : ''}</div></section>`;
  return head + problemLine() + balanceStrip() + topUp + ordersSection() + redeemSection();
}

// ---------------------------------------------------------------------------
// The order dialog

const BUTTONS = {
  done: () => `<button type="button" class="btn btn-primary" data-action="wallet-done">${esc(t('common.done'))}</button>`,
  later: () => `<button type="button" class="btn" data-action="close-dialog">${esc(t('wallet.dialogLaterBtn'))}</button>`,
  retry: (busy) =>
    `<button type="button" class="btn btn-primary" data-action="wallet-retry"${busy ? ' disabled aria-busy="true"' : ''}>${esc(t('common.tryAgain'))}</button>`,
  check: (busy) =>
    `<button type="button" class="btn${busy ? '' : ' btn-primary'}" data-action="wallet-check"${busy ? ' disabled aria-busy="true"' : ''}>` +
    `${busy ? icon('spinner', 13) : ''}<span class="btn-label">${esc(t(busy ? 'common.checking' : 'wallet.dialogCheckBtn'))}</span></button>`,
  openPay: (busy) =>
    `<button type="button" class="btn btn-primary" data-action="wallet-open-pay"${busy ? ' disabled' : ''}>${esc(t('wallet.dialogOpenPayBtn'))}${icon('external', 12)}</button>`,
  orders: () => `<button type="button" class="btn btn-primary" data-action="orders">${esc(t('wallet.checkOrdersBtn'))}${icon('external', 12)}</button>`,
  dismiss: () => `<button type="button" class="btn btn-quiet" data-action="wallet-dismiss">${esc(t('wallet.dismissOrderBtn'))}</button>`,
};

function dialogParts() {
  const p = wallet.payment;
  const m = dialogModel(p, wallet.data);
  const title = methodLabel(p.method) ? t('wallet.dialogTitle', { method: methodLabel(p.method) }) : t('wallet.dialogTitleFallback');
  const hint = m.hint ? m.hint() : '';
  const errorText = p.error && !uncertain(p) ? failText(p.error) : '';
  const body =
    `<div class="order-dialog">` +
    `<div class="order-figure"><span class="order-credit">${esc(usd(m.credit))}</span>` +
    `<span class="order-paid">${esc(t('wallet.needPay', { amount: payMoney(m.paid, m.currency) }))}</span></div>` +
    `${hint ? `<p class="order-hint" role="status">${p.busy ? icon('spinner', 13) : ''}${esc(hint)}</p>` : ''}` +
    `${errorText ? `<div class="problem" role="alert">${icon('info', 14)}<span class="problem-text">${esc(errorText)}</span></div>` : ''}` +
    `${m.orderId ? `<p class="order-meta">${esc(t('wallet.dialogOrderMeta', { id: m.orderId }))}</p>` : ''}</div>`;
  const bar = m.buttons.map((b) => BUTTONS[b](p.busy)).join('');
  const extra = `<span class="status-chip tone-${esc(m.chip.tone)}">${esc(t(m.chip.key))}</span>`;
  return { title, body, bar, extra };
}

function paintDialog() {
  if (!wallet.payment) return;
  const dlg = document.getElementById('dialog');
  const { title, body, bar, extra } = dialogParts();
  if (dlg && dlg.open && dialogOpen) {
    // Already showing: change the contents in place so focus stays where it is.
    const focused = document.activeElement?.dataset?.action;
    document.getElementById('dialog-title').textContent = title;
    dlg.querySelector('.dialog-extra').innerHTML = extra;
    dlg.querySelector('.dialog-body').innerHTML = body;
    const barEl = dlg.querySelector('.dialog-bar');
    barEl.innerHTML = bar;
    barEl.hidden = !bar;
    if (focused && dlg.contains(document.activeElement) === false) {
      const again = barEl.querySelector(`[data-action="${focused}"]:not([disabled])`);
      (again || barEl.querySelector('button:not([disabled])'))?.focus();
    }
    return;
  }
  showDialog(title, body, bar, extra);
  dialogOpen = true;
}

function stopPolling() {
  clearTimeout(pollTimer);
  pollTimer = 0;
}

function schedulePoll() {
  stopPolling();
  if (!dialogOpen || !shouldPoll(wallet.payment)) return;
  const p = wallet.payment;
  pollTimer = setTimeout(() => {
    pollTimer = 0;
    if (!dialogOpen || wallet.payment !== p || p.busy) return;
    sendPayment({ order_id: num(p.result.order_id) });
  }, POLL_MS);
}

function mergeResult(prev, next) {
  if (!next || typeof next !== 'object') return prev;
  const merged = { ...(prev || {}) };
  for (const [k, v] of Object.entries(next)) if (v !== undefined && v !== null) merged[k] = v;
  return merged;
}

export async function sendPayment(body) {
  const p = wallet.payment;
  if (!p || p.busy) return;
  stopPolling();
  p.busy = true;
  p.error = null;
  paintDialog();
  renderInPlace();
  wag();
  try {
    const answer = await call('POST', '/local/payment', body);
    p.result = mergeResult(p.result, answer);
  } catch (e) {
    if (e.data && typeof e.data === 'object') p.result = mergeResult(p.result, e.data);
    p.error = e;
  }
  p.busy = false;
  if (wallet.payment !== p) return;
  if (p.result?.state === 'credited') {
    if (typeof p.result.balance === 'number') setBalance(p.result.balance);
    say(dialogModel(p, wallet.data).hint?.() || '');
  }
  workDone();
  if (codeOf(p.error) === 'login_required') {
    closeDialog();
    await refresh();
    render(true);
    return;
  }
  if (state.screen === 'wallet') renderInPlace();
  if (dialogOpen) paintDialog();
  schedulePoll();
}

function newRequestId() {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID();
  const b = new Uint8Array(16);
  globalThis.crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function fieldEl() {
  return document.getElementById('wallet-usd');
}

export function pay() {
  const p = wallet.payment;
  if (p?.busy) return;
  if (unresolved(p)) {
    paintDialog();
    schedulePoll();
    return;
  }
  const w = wallet.data;
  const method = selectedMethod(w, wallet.method);
  if (!ONLINE.includes(method)) return;
  const typed = String(fieldEl()?.value ?? wallet.usd).trim();
  wallet.usd = typed;
  const problem = amountProblem(w, method, typed);
  wallet.fieldError = problem;
  if (problem) {
    renderInPlace();
    fieldEl()?.focus();
    return;
  }
  const q = quotePayment(w.checkout, typed);
  wallet.payment = { requestId: newRequestId(), amount: q.amount.toFixed(2), method, result: null, error: null, busy: false };
  dialogOpen = false;
  sendPayment({ request_id: wallet.payment.requestId, amount: wallet.payment.amount, method });
}

function retry() {
  const p = wallet.payment;
  if (!p || p.busy) return;
  if (!dialogOpen) paintDialog();
  const id = num(p.result?.order_id);
  sendPayment(id > 0 ? { order_id: id } : { request_id: p.requestId, amount: p.amount, method: p.method });
}

function viewOrder(el) {
  const id = num(el.dataset.order);
  const o = (wallet.data?.orders || []).find((x) => num(x.id) === id);
  if (!o) return;
  if (wallet.payment?.busy) return;
  wallet.payment = {
    requestId: '',
    amount: num(o.pay_amount ?? o.amount).toFixed(2),
    method: String(o.payment_type || ''),
    result: { order_id: id, state: 'pending', order: o },
    error: null,
    busy: false,
  };
  dialogOpen = false;
  paintDialog();
  sendPayment({ order_id: id });
}

function done() {
  wallet.payment = null;
  stopPolling();
  closeDialog();
  loadWallet();
  refresh().then(() => {
    if (state.phase === 'app') renderInPlace();
  });
}

// ---------------------------------------------------------------------------
// Redemption

async function redeem(form) {
  const rd = wallet.redeem;
  if (rd.busy) return;
  const input = form.querySelector('#wallet-redeem-code');
  const code = String(input?.value ?? '').trim();
  rd.fieldError = redeemProblem(code);
  rd.error = null;
  rd.result = null;
  if (rd.fieldError) {
    renderInPlace();
    document.getElementById('wallet-redeem-code')?.focus();
    return;
  }
  rd.busy = true;
  renderInPlace();
  wag();
  try {
    rd.result = await call('POST', '/local/redeem', { code });
    if (typeof rd.result?.new_balance === 'number') setBalance(rd.result.new_balance);
  } catch (e) {
    rd.error = e;
  }
  rd.busy = false;
  workDone();
  if (codeOf(rd.error) === 'login_required') {
    await refresh();
    render(true);
    return;
  }
  if (rd.result) {
    const field = document.getElementById('wallet-redeem-code');
    if (field) field.value = '';
    say(redeemResultText(rd.result));
    loadWallet();
  }
  if (state.screen === 'wallet') renderInPlace();
}

// ---------------------------------------------------------------------------
// Wiring

function input(e) {
  const el = e.target;
  if (usdt.input(e)) return true;
  if (el?.id === 'wallet-usd') {
    wallet.usd = el.value;
    if (wallet.fieldError) {
      wallet.fieldError = null;
      el.removeAttribute('aria-invalid');
      el.closest('.field')?.classList.remove('is-invalid');
      const line = document.getElementById('wallet-usd-error');
      if (line) line.hidden = true;
    }
    const totals = document.getElementById('wallet-totals');
    if (totals) totals.innerHTML = totalsHTML();
    for (const chip of document.querySelectorAll('.amount-chip')) {
      chip.setAttribute('aria-pressed', String(Number(chip.dataset.usd) === Number(el.value) && amountShaped(el.value)));
    }
    return true;
  }
  if (el?.id === 'wallet-redeem-code' && wallet.redeem.fieldError) {
    wallet.redeem.fieldError = null;
    el.removeAttribute('aria-invalid');
    const line = el.closest('.field')?.querySelector('.field-error');
    if (line) line.hidden = true;
    return true;
  }
  return false;
}

const actions = {
  'wallet-method': (el) => {
    const next = el.dataset.method;
    const before = selectedMethod(wallet.data, wallet.method);
    wallet.method = next;
    wallet.fieldError = null;
    renderInPlace();
    syncUsdt(next === 'usdt' && before !== 'usdt');
  },
  'wallet-amount': (el) => {
    wallet.usd = String(el.dataset.usd);
    wallet.fieldError = null;
    const field = fieldEl();
    if (field) field.value = wallet.usd;
    renderInPlace();
  },
  'wallet-reload': () => {
    if (wallet.loading) return;
    wallet.redeem.error = null;
    loadWallet();
    renderInPlace();
  },
  'wallet-retry': () => retry(),
  'wallet-check': () => {
    const id = num(wallet.payment?.result?.order_id);
    if (id > 0) sendPayment({ order_id: id });
  },
  'wallet-open-pay': async (el) => {
    const id = num(wallet.payment?.result?.order_id);
    if (!(id > 0) || el.disabled) return;
    el.disabled = true;
    try {
      await call('POST', '/local/open', { target: 'payment', order_id: id });
    } catch (e) {
      showToast(failText(e));
    }
    el.disabled = false;
  },
  'wallet-done': () => done(),
  'wallet-dismiss': () => {
    wallet.payment = null;
    stopPolling();
    closeDialog();
    renderInPlace();
  },
  'wallet-view-order': (el) => viewOrder(el),
};

export const page = {
  name: 'wallet',
  tab: 'nav.wallet',
  view,
  enter() {
    loadWallet();
    renderInPlace();
  },
  leave() {
    usdt.setActive(false, userId());
  },
  refreshed() {
    loadWallet();
  },
  painted() {
    applyCss(document.getElementById('main'));
    usdt.painted();
  },
  actions: { ...actions, ...usdt.actions },
  forms: { 'wallet-pay': () => pay(), 'wallet-redeem': (form) => redeem(form) },
  input,
  busy: () => !!wallet.payment?.busy || wallet.redeem.busy,
  dialogClosed() {
    if (!dialogOpen) return usdt.dialogClosed();
    dialogOpen = false;
    stopPolling();
    return undefined;
  },
  sessionEnded() {
    stopPolling();
    dialogOpen = false;
    wallet.data = null;
    wallet.error = null;
    wallet.loading = false;
    wallet.seq++;
    wallet.usd = '50';
    wallet.method = '';
    wallet.fieldError = null;
    wallet.payment = null;
    wallet.redeem = { busy: false, result: null, error: null, fieldError: null };
    usdt.reset();
  },
};

