// The wallet and usage pages in Chromium against `velloran --serve` in fixture mode and
// the stand-in site: a top-up order from the quote to credited, redemption codes
// (valid, used, unknown), the deposit panel up to its QR code, and the usage page with
// data and for an empty account, in each language. Each state is checked against the
// WCAG A and AA rules in both themes, for text that runs out of its box, and kept as a
// screenshot in both themes.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { DEMO, LANGS, missing, serveSuite, openApp, signIn, signOut, shot, catalogue, checkAccessibility, settle } from './harness.mjs';

const why = missing();
if (why) console.log(`# browser tests skipped: ${why}`);

const EMPTY = { email: 'empty@velloran.test', password: 'velloran-empty' };

async function go(page, screen) {
  await page.click(`.bar [data-nav="${screen}"]`);
}

// Text that runs out of its box, and a page wider than the window.
function overflowProblems() {
  const out = [];
  const de = document.documentElement;
  if (de.scrollWidth > de.clientWidth + 1) out.push(`the page is ${de.scrollWidth}px wide in ${de.clientWidth}px`);
  const main = document.getElementById('main');
  if (main && main.scrollWidth > main.clientWidth + 1) out.push(`the main area is ${main.scrollWidth}px wide in ${main.clientWidth}px`);
  const sel = 'button, label, .figure, .kpi-value, .kpi-sub, .method-title, .method-sub, .choice, .status-chip, .notice-text, .field-hint, .receive-pay, .usdt-address, .chart-title';
  for (const el of document.querySelectorAll(`#window ${sel}, #dialog ${sel}`)) {
    const r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) continue;
    if (el.scrollWidth > el.clientWidth + 1) out.push(`"${el.textContent.trim().slice(0, 40)}" is clipped (${el.scrollWidth} > ${el.clientWidth})`);
    const card = el.closest('.card, .dialog-inner');
    if (card) {
      const c = card.getBoundingClientRect();
      if (r.right > c.right + 1 || r.left < c.left - 1) out.push(`"${el.textContent.trim().slice(0, 40)}" runs out of its card`);
    }
  }
  return out;
}

// Accessibility, overflow and a screenshot in each theme.
async function look(page, name, showing = '') {
  if (showing) await page.locator(showing).first().scrollIntoViewIfNeeded();
  await checkAccessibility(page, name);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await settle(page);
    assert.deepEqual(await page.evaluate(overflowProblems), [], `${name} (${scheme})`);
    await shot(page, `${name}-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

describe('wallet and usage pages', { skip: why || false }, () => {
  const suite = serveSuite({ skip: why, app: true, browser: true, problems: true });

  // Opens the window in `lang`, signs in with the demo account and goes to `screen`.
  async function signedInOn(lang, screen) {
    const { page } = suite.browser;
    await openApp(page, suite.app, lang);
    await signIn(page, DEMO, '.bar .tab');
    await go(page, screen);
    return page;
  }

  for (const lang of LANGS) {
    test(`a top-up from the quote to credited (${lang})`, async () => {
      const { site } = suite;
      // Orders move only when told to, so the test says when the payment arrives.
      await site.control('POST', '/__control/settings', { paid_after_seconds: 0, completed_after_seconds: 0 });
      const say = await catalogue(lang);
      const page = await signedInOn(lang, 'wallet');
      await page.waitForSelector('#wallet-usd');
      await page.fill('#wallet-usd', '50');
      await page.waitForFunction(() => document.querySelector('#wallet-totals .receive-figure')?.textContent === '$50.00');
      const pay = await page.locator('#wallet-totals .receive-pay').innerText();
      assert.ok(pay.includes(lang === 'zh' ? '50.00 元' : '¥50.00'), pay);
      await look(page, `wallet-${lang}`);

      // A half-typed amount shows its totals but is not sent.
      await page.fill('#wallet-usd', '50.');
      await page.click('.pay-submit');
      await page.waitForSelector('#wallet-usd[aria-invalid="true"]');
      assert.equal(await page.locator('#wallet-usd-error').innerText(), say('wallet.errAmountInvalid'));
      await page.fill('#wallet-usd', '50');

      await page.click('.pay-submit');
      await page.waitForSelector('#dialog[open] .order-meta');
      const meta = await page.locator('#dialog .order-meta').innerText();
      const id = Number(/(\d{5,})/.exec(meta)[1]);
      assert.ok(id >= 90000, meta);
      assert.equal(await page.locator('#dialog .dialog-extra').innerText(), say('wallet.dialogStatus.pending'));
      await look(page, `wallet-order-${lang}`);

      await site.control('POST', `/__control/orders/${id}/advance`, { status: 'COMPLETED' });
      // The dialog asks again within five seconds and says the new balance.
      await page.waitForSelector('#dialog [data-action="wallet-done"]', { timeout: 12000 });
      assert.equal(await page.locator('#dialog .dialog-extra').innerText(), say('wallet.dialogStatus.credited'));
      assert.match(await page.locator('#dialog .order-hint').innerText(), /\$92\.50/);
      await page.click('#dialog [data-action="wallet-done"]');
      await page.locator('#dialog').waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.querySelector('.balance-pill')?.textContent.includes('$92.50'));
    });
  }

  // The service placed the order but its answer never reached the page; trying again
  // sends the same request id, and the service answers with that same order: the site
  // holds one order, not two.
  test('a top-up whose answer was lost on the way is the same order when tried again', async () => {
    const { site } = suite;
    await site.control('POST', '/__control/settings', { paid_after_seconds: 0, completed_after_seconds: 0 });
    await site.control('DELETE', '/__control/counters');
    const page = await signedInOn('en', 'wallet');
    await page.waitForSelector('#wallet-usd');
    await page.fill('#wallet-usd', '20');
    const sent = [];
    await page.route('**/local/payment', async (route) => {
      sent.push(route.request().postDataJSON());
      if (sent.length === 1) {
        await route.fetch(); // the service places the order ...
        await route.abort('connectionreset'); // ... and the page never hears of it
        return;
      }
      await route.continue();
    });
    await page.click('.pay-submit');
    // The button is drawn (disabled) while the order is being placed: wait for the outcome.
    await page.waitForSelector('#dialog[open] [data-action="wallet-retry"]:not([disabled])');
    const say = await catalogue('en');
    assert.equal(await page.locator('#dialog .dialog-extra').innerText(), say('wallet.dialogStatus.unknown'), 'never "not created"');
    await look(page, 'wallet-order-lost-en');
    await page.click('#dialog [data-action="wallet-retry"]');
    await page.waitForSelector('#dialog[open] .order-meta');
    assert.equal(sent.length, 2);
    assert.ok(sent[0].request_id, 'the first try carries a request id');
    assert.equal(sent[1].request_id, sent[0].request_id, 'the second try repeats it');
    const { counters } = await site.control('GET', '/__control/counters');
    assert.equal(counters['POST /api/v1/payment/orders'], 1, 'one order request reached the site');
  });

  test('redemption codes: valid, used and unknown, each said in the page language', async () => {
    const say = await catalogue('en');
    const page = await signedInOn('en', 'wallet');
    await page.waitForSelector('#wallet-redeem-code');
    const redeem = async (code) => {
      await page.fill('#wallet-redeem-code', code);
      await page.click('#wallet-redeem button[type="submit"]');
      await page.waitForSelector('#wallet-redeem button[type="submit"]:not([disabled])');
    };
    await redeem('VEL-BALANCE-10');
    await page.waitForSelector('.redeem-done');
    assert.equal(await page.locator('.redeem-done').innerText(), say('wallet.redeemedBalanceNow', { value: '$10.00', balance: '$52.50' }));
    await redeem('VEL-USED-BY-DEMO');
    await page.waitForSelector('.redeem-card .problem');
    assert.equal(await page.locator('.redeem-card .problem-text').innerText(), say('err.redeem_code_used'));
    await look(page, 'wallet-redeem-used-en', '.redeem-card .problem');
    await redeem('VEL-NO-SUCH-CODE');
    await page.waitForFunction((text) => document.querySelector('.redeem-card .problem-text')?.textContent === text, say('err.redeem_code_not_found'));
    await redeem('   ');
    assert.equal(await page.locator('.redeem-card .field-error').innerText(), say('wallet.redeemEmpty'));
  });

  for (const lang of LANGS) {
    test(`the deposit panel up to its QR code (${lang})`, async () => {
      const say = await catalogue(lang);
      const page = await signedInOn(lang, 'wallet');
      await page.click('[data-action="wallet-method"][data-method="usdt"]');
      await page.waitForSelector('#dialog[open] .risk');
      assert.equal(await page.locator('#dialog-title').innerText(), say('usdt.riskTitle'));
      await look(page, `usdt-risk-${lang}`);
      await page.click('[data-action="usdt-risk-ok"]');
      await page.waitForSelector('.usdt-qr svg.qr');
      const address = await page.locator('#usdt-address').innerText();
      assert.ok(address.length > 20, address);
      await look(page, `usdt-${lang}`, '.usdt-address-box');
      // TRON takes USDT only: choosing USDC leaves it out.
      await page.click('[data-action="usdt-token"][data-token="USDC"]');
      await page.waitForSelector('[data-action="usdt-token"][data-token="USDC"][aria-checked="true"]');
      assert.equal(await page.locator('[data-action="usdt-chain"][data-chain="trc20"]').count(), 0);
    });
  }

  for (const lang of LANGS) {
    test(`the usage page with data and for an empty account (${lang})`, async () => {
      const say = await catalogue(lang);
      const page = await signedInOn(lang, 'usage');
      await page.waitForSelector('.bar-col');
      await page.waitForSelector('.usage-legend');
      await page.waitForSelector('.request-row');
      assert.equal(await page.locator('.bar-col').count(), 7);
      assert.equal(await page.locator('.bar-axis.is-today').innerText(), say('time.today'));
      await page.hover('.bar-col[data-day="6"]');
      await page.waitForSelector('#chart-panel:not([hidden])');
      await look(page, `usage-${lang}`);
      await page.click('[data-action="usage-measure"][data-measure="tokens"]');
      await page.waitForSelector('[data-measure="tokens"][aria-checked="true"]');

      await signOut(page);
      await signIn(page, EMPTY, '.bar .tab');
      await go(page, 'usage');
      await page.waitForSelector('.request-rows, .usage-list .quiet-line');
      await page.waitForFunction(() => !document.querySelector('#usage-lists .loading-line'));
      assert.equal(await page.locator('#usage-lists .quiet-line').first().innerText(), say('usage.noModels'));
      assert.match(await page.locator('.kpi').first().innerText(), /\$0\.00/);
      await look(page, `usage-empty-${lang}`);
    });
  }
});
