// The program's own updates in the window, against the stand-in site's release host
// (VELLOR_UPDATE_FEED): the offer, putting it off, a check asked from the account menu,
// and the lock of a required update until it is installed, in three languages and
// both themes, with axe on every state.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';

import { DEMO, LANGS, WINDOW_SIZES, missing, testsUnless, serveSuite, openApp, signIn, shot, themeShots, catalogue, checkAccessibility } from './harness.mjs';

const why = missing();
const it = testsUnless(why, { timeout: 180000 });

async function until(check, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('update notices', () => {
  const suite = serveSuite({ skip: why });
  const start = () => suite.startApp({ VELLOR_UPDATE_FEED: `${suite.site.url}/updates` });

  it('an optional update is offered once, put off, and found again under the pill', async () => {
    const app = await start();
    const { page, problems } = await suite.openBrowser();
    await openApp(page, app, 'en');
    await signIn(page, DEMO, '[data-nav="wallet"]');

    for (const lang of LANGS) {
      const tr = await catalogue(lang);
      // A new window offers the version again: the offer is once per window's life.
      await openApp(page, app, lang);
      await page.waitForSelector('#dialog[open] [data-action="update-install"]', { timeout: 30000 });
      assert.equal((await page.textContent('#dialog-title')).trim(), tr('update.pillTitle', { version: '9.9.0' }));
      const body = await page.textContent('#dialog .dialog-body');
      assert.ok(body.includes(tr('update.dialogSummaryReady', { version: '9.9.0', current: '0.1.9' })), body);
      assert.ok(body.includes(tr('update.howAuto')));
      assert.equal((await page.textContent('#dialog [data-action="update-install"]')).trim(), tr('update.restartToUpdate'));
      await themeShots(page, `update-dialog-${lang}`);
      await checkAccessibility(page, `update dialog (${lang})`);
    }

    // Later: the dialog goes and stays away for this version; the pill stays.
    await page.click('#dialog [data-action="update-later"]');
    await page.locator('#dialog').waitFor({ state: 'hidden' });
    await page.waitForSelector('.update-pill');
    await openApp(page, app, 'ru');
    await page.waitForSelector('.update-pill');
    await page.waitForTimeout(3000);
    assert.equal(await page.locator('#dialog[open]').count(), 0, 'a put-off version is not offered again');
    const tr = await catalogue('ru');
    assert.equal(await page.getAttribute('.update-pill', 'title'), tr('update.pillTitle', { version: '9.9.0' }));
    await themeShots(page, 'update-pill-ru');
    await checkAccessibility(page, 'update pill');
    // The header keeps every control in view with the pill, in each language and at
    // the smallest window.
    for (const [width, height] of WINDOW_SIZES) {
      await page.setViewportSize({ width, height });
      for (const lang of LANGS) {
        await openApp(page, app, lang);
        await page.waitForSelector('.update-pill');
        const clipped = await page.evaluate(() =>
          [...document.querySelectorAll('.bar button')].filter((b) => b.getBoundingClientRect().right > innerWidth + 0.5).length,
        );
        assert.equal(clipped, 0, `header controls out of view (${lang}, ${width}px)`);
        assert.equal(await page.getAttribute('.update-pill', 'title'), (await catalogue(lang))('update.pillTitle', { version: '9.9.0' }));
        if (width === 560) await themeShots(page, `update-pill-${lang}-small`);
      }
    }
    await page.setViewportSize({ width: 660, height: 600 });
    await openApp(page, app, 'ru');
    await page.waitForSelector('.update-pill');
    await page.click('.update-pill');
    await page.waitForSelector('#dialog[open] [data-action="update-install"]');
    await page.click('#dialog [data-action="close-dialog"]');
    assert.deepEqual(problems, []);
  });

  it('a check from the account menu says what it found', async () => {
    const { site } = suite;
    await site.control('POST', '/__control/updates', { version: '0.1.9' });
    const app = await start();
    const { page, problems } = await suite.openBrowser();
    for (const lang of LANGS) {
      const tr = await catalogue(lang);
      await openApp(page, app, lang);
      if (lang === 'zh') await signIn(page, DEMO, '[data-nav="wallet"]');
      await page.waitForSelector('.avatar');
      await page.click('.avatar');
      const item = page.locator('#account-menu [data-action="update-check"]');
      await item.waitFor();
      assert.equal((await item.textContent()).trim(), tr('update.menuCheck', { version: '0.1.9' }));
      await themeShots(page, `update-menu-${lang}`);
      await checkAccessibility(page, `account menu with the update entry (${lang})`);
      await item.click();
      await until(async () => (await page.textContent('#toast')) === tr('update.alreadyLatest', { version: '0.1.9' }), 'the toast');
    }
    assert.deepEqual(problems, []);
  });

  it('a required update holds the window until it is installed', async () => {
    const { site } = suite;
    // 512 KiB in pieces of 64 KiB: long enough to see the download move.
    await site.control('POST', '/__control/updates', { min_version: '0.2.0', trickle_ms: 700 });
    const app = await start();
    const { page, problems } = await suite.openBrowser();
    await openApp(page, app, 'zh');
    let tr = await catalogue('zh');

    // Downloading: a bar and a waiting button, never the install button.
    await page.waitForSelector('.update-gate progress', { timeout: 30000 });
    assert.equal(await page.locator('.update-gate [data-action="update-install"]').count(), 0);
    assert.equal((await page.textContent('.update-gate-title')).trim(), tr('update.requiredTitle', { version: '9.9.0' }));
    await shot(page, 'update-lock-downloading-zh-light');
    await checkAccessibility(page, 'update lock while downloading');

    // Ready: the one action is the install button, and focus is on the lock.
    await page.waitForSelector('.update-gate [data-action="update-install"]', { timeout: 30000 });
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.update-gate')), 'focus moved into the lock');
    assert.notEqual(await page.getAttribute('#main', 'inert'), null, 'the page behind is inert');
    // A click behind the lock does nothing, nor does a submitted form.
    await page.evaluate(() => document.querySelector('#login-submit')?.click());
    assert.equal(await page.locator('#login-email').inputValue(), '');

    for (const lang of LANGS) {
      tr = await catalogue(lang);
      if (lang !== 'zh') {
        // The lock's own language button works.
        await page.click('.update-gate .lang-btn');
        await page.click(`#lang-menu [data-locale="${lang}"]`);
        await until(
          async () => (await page.textContent('.update-gate-title')).trim() === tr('update.requiredTitle', { version: '9.9.0' }),
          `the lock in ${lang}`,
        );
      }
      const body = await page.textContent('.update-gate-body');
      assert.equal(body.trim(), tr('update.requiredBody', { current: '0.1.9', reason: tr('update.requiredReady') }));
      await themeShots(page, `update-lock-ready-${lang}`);
      await checkAccessibility(page, `update lock (${lang})`);
    }

    // Installing: the fixture's own copy is replaced, and the program ends.
    const target = path.join(app.dataDir, 'engine-home/.local/bin/velloran');
    await page.click('.update-gate [data-action="update-install"]');
    await until(() => existsSync(target), 'the new version in place');
    assert.ok(readFileSync(target, 'utf8').includes('echo "Velloran 9.9.0"'));
    assert.equal(statSync(target).mode & 0o777, 0o755);
    tr = await catalogue('ru');
    await until(async () => ((await page.textContent('.update-gate [data-action="update-install"]')) || '').trim() === tr('update.restartingBtn'), 'the restart label');
    await until(async () => {
      try {
        await fetch(`${app.origin}/`);
        return false;
      } catch {
        return true;
      }
    }, 'the program to end');
    assert.deepEqual(problems, []);
  });

  it('a required update that failed to download says why and can be tried again', async () => {
    const { site } = suite;
    await site.control('POST', '/__control/updates', { min_version: '0.2.0' });
    for (const route of ['/updates/mirror/download/:tag/:file', '/updates/:owner/:name/releases/download/:tag/:file']) {
      await site.control('POST', '/__control/faults', { route, kind: 'status', status: 503 });
    }
    const app = await start();
    const { page, problems } = await suite.openBrowser();
    await openApp(page, app, 'en');
    await page.waitForSelector('.update-gate [data-action="update-check"]', { timeout: 30000 });
    for (const lang of LANGS) {
      const tr = await catalogue(lang);
      await openApp(page, app, lang);
      await page.waitForSelector('.update-gate [data-action="update-check"]');
      const body = (await page.textContent('.update-gate-body')).trim();
      const said = tr('update.requiredFailed', { error: tr('update.failDownload') });
      assert.ok(body.includes(said), body);
      await themeShots(page, `update-lock-failed-${lang}`);
      await checkAccessibility(page, `update lock after a failure (${lang})`);
    }
    await site.control('DELETE', '/__control/faults');
    await page.click('.update-gate [data-action="update-check"]');
    await page.waitForSelector('.update-gate [data-action="update-install"]', { timeout: 30000 });
    assert.deepEqual(problems, []);
  });
});
