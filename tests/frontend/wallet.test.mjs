// The wallet page: the quote and checks of the amount form, the choice of method, what
// the order dialog shows in each state, and the order flow against a scripted bridge
// (the same request id on a retry, polling every five seconds while the dialog is open,
// an uncertain order never offered again).
import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';

import {
  wallet,
  page,
  multiplier,
  quotePayment,
  amountShaped,
  amountFinished,
  amountProblem,
  onlineMethods,
  selectedMethod,
  usdtTokens,
  dialogModel,
  unresolved,
  shouldPoll,
  orderChip,
  redeemProblem,
  redeemResultText,
  maskCode,
  totalsText,
  pay,
} from '../../frontend/wallet.js';
import { state } from '../../frontend/shell.js';
import { BridgeError } from '../../frontend/base.js';
import { setLocale, t } from '../../frontend/i18n.js';
import { pageEnv, settle } from './page-env.mjs';

const alipay = { payment_type: 'alipay', display_name: '支付宝', currency: 'CNY', single_min: 0, single_max: 0 };
const wxpay = { payment_type: 'wxpay', display_name: '微信', currency: 'CNY', single_min: 10, single_max: 500 };
const checkoutOf = (extra = {}) => ({
  methods: { wxpay, alipay },
  balance_disabled: false,
  balance_recharge_multiplier: 1,
  recharge_fee_rate: 0,
  recharge_bonus_tiers: [],
  recharge_bonus_mode: '',
  ...extra,
});
const walletOf = (extra = {}) => ({ user: { id: 7, balance: 3 }, checkout: checkoutOf(), orders: [], redemptions: [], ...extra });

describe('quote and amount checks', () => {
  test('quotes: multiplier, discount tiers and bonus tiers', () => {
    const cases = [
      { name: 'r = 1, no tiers', checkout: checkoutOf(), u: '50', want: { amount: 50, paid: 50, bonus: 0 } },
      {
        name: 'discount tier (30, 10 %)',
        checkout: checkoutOf({ recharge_bonus_mode: 'discount', recharge_bonus_tiers: [{ min_amount: 30, bonus_percent: 10 }] }),
        u: '50',
        want: { amount: 50, paid: 45, bonus: 0 },
      },
      {
        name: 'below the only tier',
        checkout: checkoutOf({ recharge_bonus_mode: 'discount', recharge_bonus_tiers: [{ min_amount: 100, bonus_percent: 10 }] }),
        u: '50',
        want: { amount: 50, paid: 50, bonus: 0 },
      },
      {
        name: 'bonus mode grants dollars, the greatest reached tier wins',
        checkout: checkoutOf({ recharge_bonus_mode: 'bonus', recharge_bonus_tiers: [{ min_amount: 100, bonus_percent: 10 }, { min_amount: 10, bonus_percent: 5 }] }),
        u: '100',
        want: { amount: 100, paid: 100, bonus: 10 },
      },
      {
        name: 'equal minimums: the first in the site order',
        checkout: checkoutOf({ recharge_bonus_tiers: [{ min_amount: 10, bonus_percent: 5 }, { min_amount: 10, bonus_percent: 8 }] }),
        u: '20',
        want: { amount: 20, paid: 20, bonus: 1 },
      },
      {
        name: 'multiplier 0.14 ($ per yuan): 50 dollars cost 357.14 yuan',
        checkout: checkoutOf({ balance_recharge_multiplier: 0.14 }),
        u: '50',
        want: { amount: 357.14, paid: 357.14, bonus: 0 },
      },
      { name: 'a multiplier that is no number counts as 1', checkout: checkoutOf({ balance_recharge_multiplier: 'x' }), u: '8', want: { amount: 8, paid: 8, bonus: 0 } },
    ];
    for (const c of cases) {
      const q = quotePayment(c.checkout, c.u);
      assert.deepEqual({ amount: q.amount, paid: q.paid, bonus: q.bonus }, c.want, c.name);
    }
    assert.equal(multiplier({}), 1);
  });

  test('"50." shows totals but cannot be sent; signs and three decimals do neither', () => {
    const cases = [
      ['50', true, true],
      ['50.', true, false],
      ['50.5', true, true],
      ['50.55', true, true],
      ['50.555', false, false],
      ['.5', false, false],
      ['-5', false, false],
      ['1e3', false, false],
      ['0', false, true],
    ];
    for (const [text, shaped, finished] of cases) {
      assert.equal(amountShaped(text), shaped, `shaped ${text}`);
      assert.equal(amountFinished(text), finished, `finished ${text}`);
    }
    setLocale('en');
    try {
      const w = walletOf();
      assert.equal(amountProblem(w, 'alipay', '50.')(), t('wallet.errAmountInvalid'));
      assert.equal(amountProblem(w, 'alipay', '0')(), t('wallet.errAmountInvalid'));
      // With 100 dollars per yuan, one cent of balance costs nothing and is refused.
      assert.equal(amountProblem(walletOf({ checkout: checkoutOf({ balance_recharge_multiplier: 100 }) }), 'alipay', '0.01')(), t('wallet.errAmountInvalid'));
      assert.equal(amountProblem(w, 'wxpay', '9.99')(), t('wallet.errAmountMin', { min: '¥10.00' }));
      assert.equal(amountProblem(w, 'wxpay', '500.01')(), t('wallet.errAmountMax', { max: '¥500.00' }));
      assert.equal(amountProblem(w, 'wxpay', '500'), null);
      assert.equal(amountProblem(w, 'alipay', '100000'), null);
      // The bounds apply to what is paid: a discount brings 520 under a 500 maximum.
      const discounted = walletOf({ checkout: checkoutOf({ recharge_bonus_mode: 'discount', recharge_bonus_tiers: [{ min_amount: 500, bonus_percent: 10 }] }) });
      assert.equal(amountProblem(discounted, 'wxpay', '520'), null);
      const totals = totalsText(walletOf(), '50');
      assert.equal(totals.get, '$50.00');
      assert.equal(totals.pay, t('wallet.needPay', { amount: '¥50.00' }));
      assert.equal(totalsText(walletOf(), '5.555').get, '—');
    } finally {
      setLocale('zh');
    }
  });
});

describe('methods', () => {
  test('online methods keep the site order and only Alipay and WeChat Pay', () => {
    const w = walletOf({ checkout: checkoutOf({ methods: { wxpay, stripe: { currency: 'USD' }, alipay } }) });
    assert.deepEqual(onlineMethods(w).map((m) => m.id), ['wxpay', 'alipay']);
    assert.deepEqual(onlineMethods(walletOf({ checkout_error: 'x' })), []);
    assert.deepEqual(onlineMethods(walletOf({ checkout: checkoutOf({ balance_disabled: true }) })), []);
  });

  test('the chosen method while offered, else the first online one, else USDT, else none', () => {
    const usdtOn = { usdt_config: { visible: true, fee_percent: 0 } };
    const cases = [
      ['nothing chosen', walletOf(), '', 'wxpay'],
      ['alipay chosen', walletOf(), 'alipay', 'alipay'],
      ['USDT chosen but hidden', walletOf({ usdt_config: { visible: false } }), 'usdt', 'wxpay'],
      ['USDT chosen and offered', walletOf(usdtOn), 'usdt', 'usdt'],
      ['balance top-up disabled, USDT visible', walletOf({ ...usdtOn, checkout: checkoutOf({ balance_disabled: true }) }), 'alipay', 'usdt'],
      ['checkout failed, no USDT', walletOf({ checkout_error: 'down' }), 'alipay', ''],
      ['no wallet yet', null, 'alipay', ''],
    ];
    for (const [name, w, chosen, want] of cases) assert.equal(selectedMethod(w, chosen), want, name);
    assert.deepEqual(usdtTokens({ supported_tokens: ['usdt'] }), ['USDT']);
    assert.deepEqual(usdtTokens({}), ['USDT', 'USDC']);
  });

  test('order chips: pending, paid and recharging warn, completed ok, the rest closed', () => {
    setLocale('en');
    try {
      assert.deepEqual(orderChip('PENDING'), { label: t('wallet.orderStatus.PENDING'), tone: 'warn' });
      assert.deepEqual(orderChip('RECHARGING').tone, 'warn');
      assert.deepEqual(orderChip('COMPLETED').tone, 'ok');
      for (const s of ['EXPIRED', 'REFUNDED', 'something']) assert.deepEqual(orderChip(s), { label: t('wallet.orderStatus.CLOSED'), tone: 'plain' });
    } finally {
      setLocale('zh');
    }
  });
});

describe('the order dialog', () => {
  const base = { requestId: 'r'.repeat(36), amount: '50.00', method: 'alipay', result: null, error: null, busy: false };
  const w = walletOf();

  test('what each state shows and offers', () => {
    const cases = [
      { name: 'being placed', p: { ...base, busy: true }, chip: ['wallet.dialogStatus.busy', 'warn'], buttons: ['later', 'retry'] },
      {
        name: 'pending',
        p: { ...base, result: { request_id: 'x', order_id: 42, state: 'pending', payment: { order_id: 42, amount: 50, pay_amount: 50, currency: 'CNY' } } },
        chip: ['wallet.dialogStatus.pending', 'warn'],
        buttons: ['check', 'openPay'],
      },
      { name: 'processing', p: { ...base, result: { order_id: 42, state: 'processing' } }, chip: ['wallet.dialogStatus.processing', 'warn'], buttons: ['check'] },
      { name: 'credited', p: { ...base, result: { order_id: 42, state: 'credited', balance: 53 } }, chip: ['wallet.dialogStatus.credited', 'ok'], buttons: ['done'] },
      { name: 'closed', p: { ...base, result: { order_id: 42, state: 'closed' } }, chip: ['wallet.dialogStatus.closed', 'plain'], buttons: ['done'] },
      { name: 'unknown with an order id', p: { ...base, result: { order_id: 42, state: 'unknown' } }, chip: ['wallet.dialogStatus.unknown', 'warn'], buttons: ['check'] },
      {
        // A lost answer looks the same as a request that never left: the order may exist.
        name: 'no answer from the bridge: unconfirmed, and trying again repeats the request id',
        p: { ...base, error: new BridgeError('unavailable') },
        chip: ['wallet.dialogStatus.unknown', 'warn'],
        hint: 'wallet.dialogHintLost',
        buttons: ['later', 'retry'],
      },
      {
        name: 'refused before anything was placed: the answer\'s "unknown" is not shown as doubt',
        p: { ...base, result: { request_id: 'x', state: 'unknown' }, error: new BridgeError('invalid_request', '充值金额不在该支付方式的允许范围内') },
        chip: ['wallet.dialogStatus.notCreated', 'err'],
        buttons: ['later'],
      },
      {
        name: 'uncertain: never offered again, sent to the orders',
        p: { ...base, result: { request_id: 'x', state: 'unknown' }, error: new BridgeError('payment_uncertain', '充值下单结果未确认，未自动重试；请检查平台订单') },
        chip: ['wallet.dialogStatus.unknown', 'warn'],
        buttons: ['orders', 'later', 'dismiss'],
      },
    ];
    for (const c of cases) {
      const m = dialogModel(c.p, w);
      assert.deepEqual([m.chip.key, m.chip.tone], c.chip, c.name);
      if (c.hint) assert.equal(m.hint?.(), t(c.hint), c.name);
      assert.deepEqual(m.buttons, c.buttons, c.name);
    }
  });

  test('the figure is the dollar credit and the paid amount keeps its currency', () => {
    setLocale('en');
    try {
      const w2 = walletOf({ checkout: checkoutOf({ balance_recharge_multiplier: 0.14 }) });
      const p = { ...base, amount: '357.14', result: { order_id: 9, state: 'pending', payment: { amount: 357.14, pay_amount: 321.43, currency: 'CNY' } } };
      const m = dialogModel(p, w2);
      assert.equal(m.credit, 50);
      assert.equal(m.paid, 321.43);
      assert.equal(m.hint(), t('wallet.dialogHintPending', { method: t('method.alipayShort'), amount: '¥321.43' }));
      const credited = dialogModel({ ...base, result: { order_id: 9, state: 'credited', balance: 12.5 } }, w);
      assert.equal(credited.hint(), t('wallet.dialogHintCreditedBal', { balance: '$12.50' }));
    } finally {
      setLocale('zh');
    }
  });

  test('which dialogs hold back a new order, and which answers are asked again', () => {
    assert.equal(unresolved(null), false);
    assert.equal(unresolved({ ...base, result: { order_id: 5, state: 'pending' } }), true);
    assert.equal(unresolved({ ...base, result: { order_id: 5, state: 'credited' } }), false);
    assert.equal(unresolved({ ...base, error: new BridgeError('payment_uncertain') }), true);
    assert.equal(unresolved({ ...base, error: new BridgeError('invalid_request') }), false);
    for (const s of ['pending', 'processing', 'unknown']) assert.equal(shouldPoll({ ...base, result: { order_id: 5, state: s } }), true, s);
    for (const s of ['credited', 'closed']) assert.equal(shouldPoll({ ...base, result: { order_id: 5, state: s } }), false, s);
    assert.equal(shouldPoll({ ...base, result: { state: 'unknown' } }), false, 'nothing to ask about without an order id');
    assert.equal(shouldPoll({ ...base, busy: true, result: { order_id: 5, state: 'pending' } }), false);
  });
});

describe('redemption', () => {
  test('codes are checked before sending: empty, or over 128 bytes', () => {
    assert.equal(redeemProblem('  ')(), t('wallet.redeemEmpty'));
    assert.equal(redeemProblem('a'.repeat(128)), null);
    assert.equal(redeemProblem(` ${'a'.repeat(128)} `), null, 'blanks around it are trimmed');
    assert.equal(redeemProblem('a'.repeat(129))(), t('wallet.redeemTooLong'));
    assert.equal(redeemProblem('码'.repeat(43))(), t('wallet.redeemTooLong'), '43 Chinese characters are 129 bytes');
  });

  test('what a redemption gave, and codes in the history shown by their ends', () => {
    setLocale('en');
    try {
      assert.equal(redeemResultText({ type: 'balance', value: 10, new_balance: 13 }), t('wallet.redeemedBalanceNow', { value: '$10.00', balance: '$13.00' }));
      assert.equal(redeemResultText({ type: 'balance', value: 10 }), t('wallet.redeemedBalance', { value: '$10.00' }));
      assert.equal(redeemResultText({ type: 'subscription', value: 1, group_name: 'Claude', validity_days: 30 }), t('wallet.redeemedGroup', { group: 'Claude', days: 30 }));
      assert.equal(maskCode('ABCD-1234-EFGH-5678'), 'ABCD…5678');
      assert.equal(maskCode('SHORT'), 'SHORT');
    } finally {
      setLocale('zh');
    }
  });
});

describe('placing and following an order', () => {
  let env;
  beforeEach(() => {
    env = pageEnv();
    mock.timers.enable({ apis: ['setTimeout'] });
    Object.assign(state, { phase: 'app', screen: 'wallet', snap: { signed_in: true, user: { id: 7, balance: 3 } } });
    page.sessionEnded();
    wallet.data = walletOf();
    wallet.method = 'alipay';
    wallet.usd = '50';
  });
  afterEach(() => {
    page.dialogClosed();
    page.sessionEnded();
    mock.timers.reset();
    env.restore();
  });

  test('a pending order is asked about every five seconds until credited; the balance follows', async () => {
    env.answer(
      '/local/payment',
      { body: { data: { request_id: 'x', order_id: 42, state: 'pending', payment: { order_id: 42, amount: 50, pay_amount: 50, currency: 'CNY' } } } },
      { body: { data: { order_id: 42, state: 'processing' } } },
      { body: { data: { order_id: 42, state: 'credited', balance: 53 } } },
    );
    env.answer('/local/wallet', { body: { data: walletOf() } });
    pay();
    await settle();
    const first = env.sent('/local/payment')[0];
    assert.equal(first.amount, '50.00');
    assert.equal(first.method, 'alipay');
    assert.match(first.request_id, /^[0-9a-f-]{36}$/);
    mock.timers.tick(4999);
    await settle();
    assert.equal(env.sent('/local/payment').length, 1, 'not before five seconds');
    mock.timers.tick(1);
    await settle();
    assert.deepEqual(env.sent('/local/payment')[1], { order_id: 42 });
    mock.timers.tick(5000);
    await settle();
    assert.deepEqual(env.sent('/local/payment')[2], { order_id: 42 });
    assert.equal(wallet.payment.result.state, 'credited');
    assert.equal(state.snap.user.balance, 53);
    assert.equal(wallet.data.user.balance, 53);
    mock.timers.tick(20000);
    await settle();
    assert.equal(env.sent('/local/payment').length, 3, 'nothing more once credited');
  });

  test('closing the dialog stops the polling; submitting again shows the same order', async () => {
    env.answer('/local/payment', { body: { data: { request_id: 'x', order_id: 42, state: 'pending' } } });
    pay();
    await settle();
    page.dialogClosed();
    mock.timers.tick(15000);
    await settle();
    assert.equal(env.sent('/local/payment').length, 1);
    const before = wallet.payment;
    pay();
    await settle();
    assert.equal(wallet.payment, before, 'the unfinished order comes back');
    mock.timers.tick(5000);
    await settle();
    assert.deepEqual(env.sent('/local/payment'), [env.sent('/local/payment')[0], { order_id: 42 }]);
  });

  test('after a failure without an order id, Try again sends the same request id', async () => {
    env.answer('/local/payment', 'offline', { body: { data: { request_id: 'x', order_id: 7, state: 'pending' } } });
    pay();
    await settle();
    assert.equal(wallet.payment.error.code, 'unavailable');
    assert.deepEqual(dialogModel(wallet.payment, wallet.data).buttons, ['later', 'retry']);
    await page.actions['wallet-retry']();
    await settle();
    const [a, b] = env.sent('/local/payment');
    assert.deepEqual(b, a);
  });

  test('an uncertain order is never placed again from the form', async () => {
    env.answer('/local/payment', {
      status: 200,
      body: { error: { code: 'payment_uncertain', message: '充值下单结果未确认，未自动重试；请检查平台订单' }, data: { request_id: 'x', state: 'unknown' } },
    });
    pay();
    await settle();
    assert.equal(wallet.payment.result.state, 'unknown');
    assert.ok(!dialogModel(wallet.payment, wallet.data).buttons.includes('retry'));
    pay();
    mock.timers.tick(10000);
    await settle();
    assert.equal(env.sent('/local/payment').length, 1);
    // Once the user says they checked, a new order may start.
    page.actions['wallet-dismiss']();
    env.answer('/local/payment', { body: { data: { request_id: 'y', order_id: 8, state: 'pending' } } });
    pay();
    await settle();
    const [a, b] = env.sent('/local/payment');
    assert.notEqual(b.request_id, a.request_id);
  });

  test('a failure carrying an order id keeps following that order', async () => {
    env.answer(
      '/local/payment',
      { body: { error: { code: 'payment_journal_failed', message: '订单已创建，但本地记录保存失败；请按返回订单编号查询，不要再次付款' }, data: { request_id: 'x', order_id: 99, state: 'pending' } } },
      { body: { data: { order_id: 99, state: 'pending' } } },
    );
    pay();
    await settle();
    assert.equal(wallet.payment.result.order_id, 99);
    assert.equal(wallet.payment.error.code, 'payment_journal_failed');
    mock.timers.tick(5000);
    await settle();
    assert.deepEqual(env.sent('/local/payment')[1], { order_id: 99 });
  });

  test('a bad amount is said under the field and nothing is sent', async () => {
    wallet.usd = '12.345';
    pay();
    await settle();
    assert.equal(env.sent('/local/payment').length, 0);
    assert.equal(wallet.fieldError(), t('wallet.errAmountInvalid'));
    assert.equal(wallet.payment, null);
  });
});
