// The buttons that open the site's pages: a click reaches the opener with the site's
// address in the page's language, and the page shows no error.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { DEMO, missing, testsUnless, serveSuite, openApp, signIn, poll } from './harness.mjs';

const why = missing();
const it = testsUnless(why);

async function openedAtLeast(app, count) {
  await poll(() => app.opened().length >= count, { tries: 200, every: 50 });
  return app.opened();
}

describe('pages on the site', () => {
  const suite = serveSuite({ skip: why, app: true });

  it('orders on site and view all on site open the site in the page language', async () => {
    const { site, app } = suite;
    const { page, problems } = await suite.openBrowser();
    await openApp(page, app, 'en');
    await signIn(page, DEMO, '[data-nav="wallet"]');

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
