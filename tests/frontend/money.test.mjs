// Money on the account pages: cents halves up, costs never shown as nothing, amounts
// with their currency, and failures said from their code in the page's language.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { cents, costText, payMoney, failText } from '../../frontend/money.js';
import { BridgeError } from '../../frontend/base.js';
import { setLocale, t } from '../../frontend/i18n.js';

test('cents round halves up, where n * 100 would not', () => {
  const cases = [[1.005, 1.01], [2.675, 2.68], [0.125, 0.13], [10, 10], [1 / 3, 0.33], ['x', 0], [-1.005, -1.01]];
  for (const [n, want] of cases) assert.equal(cents(n), want, String(n));
});

test('costs keep two significant digits below ten cents, dollars and cents above', () => {
  const cases = [
    [0, '$0.00'],
    [0.0123, '$0.012'],
    [0.05, '$0.050'],
    [0.0999, '$0.10'],
    [0.000004, '$0.0000040'],
    [0.1, '$0.10'],
    [0.5, '$0.50'],
    [1234.5, '$1,234.50'],
  ];
  for (const [n, want] of cases) assert.equal(costText(n), want, String(n));
});

test('payment amounts carry their currency in every language', () => {
  setLocale('zh');
  assert.equal(payMoney(3, 'CNY'), '3.00 元');
  assert.equal(payMoney(3, 'USD'), '$3.00');
  setLocale('ru');
  assert.equal(payMoney(3, 'CNY'), '¥3.00');
  setLocale('zh');
});

test('failures are said by their code, never as the service\'s Chinese or a bare status', () => {
  setLocale('en');
  try {
    assert.equal(failText(new BridgeError('payment_uncertain', '充值下单结果未确认，未自动重试；请检查平台订单')), t('err.payment_uncertain'));
    assert.equal(failText(new BridgeError('redeem_code_used', '兑换码已被其他账号使用，请核对购码订单')), t('err.redeem_code_used'));
    assert.equal(failText(new BridgeError('site_unreachable', '连不上Velloran网站，检查网络后重试')), t('err.siteUnreachable'));
    const http = failText(new BridgeError('http', '', undefined, 403, () => t('base.backendHttpError', { status: 403 })));
    assert.equal(http, t('base.backendHttpError', { status: 403 }));
    assert.notEqual(http.trim(), '403');
    setLocale('zh');
    assert.equal(failText(new BridgeError('payment_uncertain', '此充值请求已发送但结果未确认，未重复下单；请检查平台订单')), t('err.payment_uncertain'));
  } finally {
    setLocale('zh');
  }
});
