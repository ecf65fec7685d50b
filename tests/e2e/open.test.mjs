// The buttons that open the site's pages: a click reaches the opener with the site's
// address in the page's language, and the page shows no error.
import { describe, test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { missing, startSite, startApp, openBrowser, openApp } from './harness.mjs';

const why = missing();
const it = (name, fn) => test(name, { skip: why ? `skipped: ${why}` : false }, fn);

async function openedAtLeast(app, count) {
  for (let i = 0; i < 200; i++) {
    const lines = app.opened();
    if (lines.length >= count) return lines;
    await new Promise((r) => setTimeout(r, 50));
  }
  return app.opened();
}

describe('pages on the site', () => {
  let site;
  let app;
  let browser;

  before(async () => {
    if (why) return;
    site = await startSite();
  });

  after(async () => {
    await site?.stop();
  });

  beforeEach(async () => {
    if (why) return;
    await site.reset();
    app = await startApp(site.url);
  });

  afterEach(async () => {
    await browser?.close();
    browser = null;
    await app?.stop();
    app = null;
  });

  it('orders on site and view all on site open the site in the page language', async () => {
    browser = await openBrowser();
    const { page, problems } = browser;
    await openApp(page, app, 'en');
    await page.fill('#login-email', 'demo@velloran.test');
    await page.fill('#login-password', 'velloran-demo');
    await page.click('#login-submit');
    await page.waitForSelector('[data-nav="wallet"]');

    await page.click('[data-nav="wallet"]');
    await page.click('#main [data-action="orders"]');
    await page.click('[data-nav="usage"]');
    await page.click('#main [data-action="usage-on-site"]');

    assert.deepEqual(await openedAtLeast(app, 2), [`${site.url}/orders?lang=en`, `${site.url}/usage?lang=en`]);
    // A failed open would have said so in the toast line.
    assert.equal((await page.textContent('#toast')) || '', '');
    assert.deepEqual(problems, []);
  });
});
