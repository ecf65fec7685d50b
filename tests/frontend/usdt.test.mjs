// The deposit panel: coins and networks, the estimate, the live notice, and the status
// polling's toasts against a scripted bridge.
import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';

import {
  panel,
  reset,
  tokensOf,
  chainsFor,
  currentChain,
  usdPerToken,
  calcPreview,
  liveDeposit,
  shortHash,
  newlyCredited,
  refreshUsdtNow,
  ensureUsdtLoaded,
  setActive,
  usdtPanelHTML,
  onBalance,
} from '../../frontend/usdt.js';
import { state } from '../../frontend/shell.js';
import { setLocale, t } from '../../frontend/i18n.js';
import { esc } from '../../frontend/base.js';
import { pageEnv, settle } from './page-env.mjs';

const bsc = { id: 'bsc', name: 'BNB Smart Chain', short_name: 'BSC', family: 'evm', tokens: ['USDT', 'USDC'], min_deposit_usdt: '5', required_confirmations: 15, address: '0x52908400098527886E0F7030069857D2E4169EE7' };
const tron = { id: 'trc20', name: 'TRON', short_name: 'TRON', family: 'tron', tokens: ['USDT'], min_deposit_usdt: '10', required_confirmations: 20, address: 'TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE' };
const boot = (extra = {}) => ({
  user: { id: 7 },
  rate: { effective_rate_cny: 7.2, source: 'okx' },
  pricing: { fee_percent: 0, rmb_to_usd_ratio: 0.1389, first_bonus_on: false, first_bonus_usd: 2, first_bonus_elig: false },
  supported_tokens: [],
  chains: [tron, bsc],
  deposits: [],
  ...extra,
});

describe('coins, networks and figures', () => {
  test('coins: the site list, else those the networks name (none means USDT), else USDT', () => {
    assert.deepEqual(tokensOf(boot({ supported_tokens: ['usdc'] })), ['USDC']);
    assert.deepEqual(tokensOf(boot()), ['USDT', 'USDC']);
    assert.deepEqual(tokensOf(boot({ chains: [{ id: 'x', tokens: [] }] })), ['USDT']);
    assert.deepEqual(tokensOf({}), ['USDT']);
  });

  test('a coin\'s networks, and the current one falls back to the first', () => {
    assert.deepEqual(chainsFor(boot(), 'USDC').map((c) => c.id), ['bsc']);
    assert.deepEqual(chainsFor(boot(), 'DAI').map((c) => c.id), ['trc20', 'bsc'], 'no network lists it: all of them');
    assert.equal(currentChain(boot(), 'USDC', 'trc20').id, 'bsc');
    assert.equal(currentChain(boot(), 'USDT', 'trc20').id, 'trc20');
    assert.equal(currentChain(boot({ chains: [] }), 'USDT', 'bsc'), null);
  });

  test('the estimate: fee taken first, credit in cents, the first bonus only when on and eligible', () => {
    const plain = boot({ rate: { effective_rate_cny: 7.2 }, pricing: { fee_percent: 1, rmb_to_usd_ratio: 0.14 } });
    assert.ok(Math.abs(usdPerToken(plain) - 1.008) < 1e-12);
    const p = calcPreview(plain, bsc, '100');
    assert.deepEqual(p, { amount: 100, credit: 99.79, bonus: 0, total: 99.79, belowMin: false });
    const withBonus = boot({ rate: { effective_rate_cny: 7 }, pricing: { fee_percent: 0, first_bonus_on: true, first_bonus_elig: true, first_bonus_usd: 2 } });
    assert.deepEqual(calcPreview(withBonus, bsc, '10'), { amount: 10, credit: 70, bonus: 2, total: 72, belowMin: false }, 'ratio 1 when absent');
    assert.equal(calcPreview({ ...withBonus, pricing: { ...withBonus.pricing, first_bonus_elig: false } }, bsc, '10').bonus, 0);
    assert.equal(calcPreview(plain, bsc, '4.99').belowMin, true);
    assert.equal(calcPreview(plain, bsc, '').belowMin, false, 'nothing typed, no warning');
    assert.equal(calcPreview(plain, bsc, '-3').amount, 0);
  });

  test('the live notice follows the first deposit on its way', () => {
    const d = (extra) => ({ id: 1, amount_usdt: '20', token_symbol: 'USDT', chain_id: 'bsc', ...extra });
    assert.equal(liveDeposit([d({ status: 'credited' })]), null);
    assert.equal(liveDeposit([d({ status: 'crediting' })]).progress, 100);
    assert.equal(liveDeposit([d({ status: 'confirming', confirmations: 0, required_confirmations: 15 })]).progress, 10);
    assert.equal(liveDeposit([d({ status: 'confirming', confirmations: 9, required_confirmations: 12 })]).progress, 75);
    assert.equal(liveDeposit([d({ status: 'confirming', confirmations: 40, required_confirmations: 12 })]).progress, 100);
    assert.equal(liveDeposit([d({ status: 'confirming', confirmations: 1, required_confirmations: 0 })]).progress, 100, 'at least one required');
  });

  test('hashes shortened past 16 characters', () => {
    assert.equal(shortHash('0x' + 'a'.repeat(62) + 'beef00'), '0xaaaaaa…beef00');
    assert.equal(shortHash('0123456789abcdef'), '0123456789abcdef');
  });

  test('a deposit counts as newly credited only when it was seen before and not credited', () => {
    const before = [{ id: 1, status: 'confirming' }, { id: 2, status: 'credited' }];
    const after = [{ id: 1, status: 'credited' }, { id: 2, status: 'credited' }, { id: 3, status: 'credited' }];
    assert.deepEqual(newlyCredited(before, after).map((d) => d.id), [1]);
  });
});

describe('the panel against the bridge', () => {
  let env;
  let balances;
  beforeEach(() => {
    env = pageEnv();
    mock.timers.enable({ apis: ['setTimeout'] });
    Object.assign(state, { phase: 'app', screen: 'wallet', snap: { signed_in: true, user: { id: 7, balance: 3 } } });
    reset();
    balances = [];
    onBalance((b) => balances.push(b));
    setLocale('en');
  });
  afterEach(() => {
    reset();
    onBalance(null);
    mock.timers.reset();
    env.restore();
    setLocale('zh');
  });

  test('confirming to credited between two polls shows one toast; the balance follows', async () => {
    const deposit = { id: 5, chain_id: 'bsc', token_symbol: 'USDT', amount_usdt: '20', status: 'confirming', confirmations: 3, required_confirmations: 15, credit_usd: 0 };
    env.answer('/local/usdt', { body: { data: boot({ deposits: [deposit] }) } });
    env.answer(
      '/local/usdt?status',
      { body: { data: { balance: 3, deposits: [deposit] } } },
      { body: { data: { balance: 23, deposits: [{ ...deposit, status: 'credited', credit_usd: 20, bonus_status: 'granted', bonus_usd: 2 }] } } },
    );
    await ensureUsdtLoaded(false);
    assert.equal(panel.chainId, 'bsc', 'bsc is chosen when the coin has it');
    mock.timers.tick(4000);
    await settle();
    assert.deepEqual(env.toasts, []);
    mock.timers.tick(4000);
    await settle();
    mock.timers.tick(4000);
    await settle();
    const credited = t('usdt.creditedToast', { token: 'USDT', credit: '$20.00', bonus: t('usdt.creditedBonusSuffix', { bonus: '$2.00' }) });
    assert.deepEqual(env.toasts, [credited]);
    assert.deepEqual(balances.slice(-1), [23]);
    assert.ok(env.sent('/local/usdt').length >= 3);
  });

  test('polling stops off screen; status failures are silent unless asked for', async () => {
    env.answer('/local/usdt', { body: { data: boot() } });
    env.answer('/local/usdt?status', { status: 500, body: { error: { code: 'site_failed', message: '站点请求失败' } } });
    await ensureUsdtLoaded(false);
    mock.timers.tick(4000);
    await settle();
    assert.deepEqual(env.toasts, []);
    await refreshUsdtNow(true);
    assert.equal(env.toasts.length, 1);
    assert.ok(env.toasts[0].startsWith(t('usdt.refreshFailedToast')));
    assert.ok(!/[\u4e00-\u9fff]/.test(env.toasts[0]), 'said in English, not in the service\'s Chinese');
    const asked = env.calls.length;
    setActive(false, 7);
    mock.timers.tick(20000);
    await settle();
    assert.equal(env.calls.length, asked);
  });

  test('a failed load offers a retry; a user change drops the data', async () => {
    env.answer('/local/usdt', { status: 200, body: { error: { code: 'site_unreachable', message: '连不上Velloran网站，检查网络后重试' } } });
    await ensureUsdtLoaded(false);
    const html = usdtPanelHTML();
    assert.match(html, /data-action="usdt-retry"/);
    assert.ok(html.includes(esc(t('err.siteUnreachable'))), 'the failure said by its code');
    env.answer('/local/usdt', { body: { data: boot() } });
    await ensureUsdtLoaded(false);
    assert.equal(panel.error, null);
    assert.ok(panel.data);
    state.snap.user.id = 8;
    env.answer('/local/usdt', 'offline');
    await ensureUsdtLoaded(false);
    assert.equal(panel.data, null, 'another user\'s deposit data is never shown');
    assert.equal(panel.owner, 8);
  });

  test('the panel draws our own QR code of the address, never the site\'s picture', async () => {
    env.answer('/local/usdt', { body: { data: boot({ chains: [{ ...bsc, qr_data_url: 'data:image/png;base64,AAAA' }] }) } });
    await ensureUsdtLoaded(false);
    const html = usdtPanelHTML();
    assert.match(html, /<svg class="qr"/);
    assert.ok(!html.includes('data:image/png'));
    assert.ok(html.includes(bsc.address));
    assert.ok(html.includes(t('usdt.rateSourceOkx')));
  });
});
