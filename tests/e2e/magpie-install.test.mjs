// Installing Magpie on the connect page against the program itself: `velloran --serve`
// in fixture mode with no Magpie on the computer, reading the stand-in site's release
// feed and downloading through its mirror. A new user installs Magpie from the notice,
// watches the progress, and connects a group to the Magpie that was just installed
// and started. A download that fails its checksum is told in the page's language by
// its reason, installs nothing, and a second try installs.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { SLOW, missing, testsUnless, serveSuite, checkAccessibility, catalogue, switchLanguage, languageShots, poll, filesUnder } from './harness.mjs';

const why = missing({ magpie: true });
if (why) console.log(`# Magpie install browser tests skipped: ${why}`);
const it = testsUnless(why, { timeout: 240000 });

const WORK_GROUP = 1; // Claude 官方直连

const suite = serveSuite({
  skip: why,
  problems: true,
  beforeEach: ({ site }) => site.control('DELETE', '/__control/release-faults'),
});

// A new user's computer: no Magpie anywhere the fixture run looks.
async function signedIn() {
  await suite.startApp({
    VELLOR_MAGPIE_BINARY: '',
    VELLOR_MAGPIE_SITE: suite.site.url,
    VELLOR_MAGPIE_MIRROR: `${suite.site.url}/mirror/`,
  });
  return suite.signedIn('#main .connect-section');
}

// The state at hand in each language and theme, then back to Chinese and light.
const shots = (page, name, focus) => languageShots(page, `connect-magpie-${name}`, focus);

const notice = (page) => page.locator('#engine-notice');
const installButton = (page) => notice(page).locator('[data-action="install"][data-app="magpie"]');
const wayButton = (page, group) => page.locator(`[data-action="connect"][data-group="${group}"][data-kind="work"]`);
const barValue = (page) => page.evaluate(() => {
  const bar = document.querySelector('#engine-notice progress.install-bar');
  return bar && bar.hasAttribute('value') ? Number(bar.getAttribute('value')) : -1;
});

// Everything under the fixture's engine home that an install of Magpie leaves.
const magpieFiles = (dataDir) => filesUnder(path.join(dataDir, 'engine-home'), /magpie|\.download-/).sort();

describe('installing Magpie against the program', () => {
  it('a new user installs Magpie from the notice, watches it install and start, then connects a group', async () => {
    // Slow enough to watch: 256 KiB every 100 ms of a build of some 15 MiB, about 6 s.
    for (const file of ['magpie-linux-amd64', 'magpie-cli-linux-amd64']) {
      await suite.site.control('POST', '/__control/release-faults', { kind: 'trickle', file, chunk_bytes: 262144, interval_ms: 100, count: 1 });
    }
    const page = await signedIn();
    const zh = await catalogue('zh');

    // No Magpie: the notice offers the one-click install, and the group's way waits.
    await installButton(page).waitFor(SLOW);
    assert.match(await notice(page).innerText(), new RegExp(zh('connect.apps.magpieLead')));
    assert.equal(await wayButton(page, WORK_GROUP).isDisabled(), true, 'nothing to import into yet');
    await shots(page, 'missing', '#engine-notice');
    await checkAccessibility(page, 'Magpie missing');

    await installButton(page).click();
    await page.locator('#engine-notice progress.install-bar').waitFor(SLOW);
    await page.waitForFunction(() => Number(document.querySelector('#engine-notice progress')?.getAttribute('value')) > 0, null, SLOW);
    const early = await barValue(page);
    await page.waitForFunction(
      (v) => Number(document.querySelector('#engine-notice progress')?.getAttribute('value')) > v,
      early,
      SLOW,
    );
    assert.ok((await barValue(page)) > early, 'the bar moved on');
    const text = await notice(page).innerText();
    assert.match(text, /正在安装 Magpie 0\.1\.1400/);
    // The total is the size of the stand-in build the feed serves, whatever it is today.
    assert.match(text, /正在下载 · \d+\.\d \/ \d+\.\d MB/);
    await shots(page, 'installing', '#engine-notice');
    await checkAccessibility(page, 'Magpie installing');

    // Installed and started: the notice goes and the way opens.
    await notice(page).waitFor({ state: 'detached', timeout: 90000 });
    await page.waitForFunction((g) => {
      const b = document.querySelector(`[data-action="connect"][data-group="${g}"][data-kind="work"]`);
      return b && !b.disabled;
    }, WORK_GROUP, SLOW);
    // The build and, for the window build (WebKitGTK present), its magpie: link entry;
    // no download left over.
    const files = magpieFiles(suite.app.dataDir);
    assert.ok(
      ['.local/bin/magpie', '.local/bin/magpie,.local/share/applications/magpie.desktop'].includes(files.join(',')),
      files.join(', '),
    );
    const tools = page.locator('#tools-rows .tool-row').filter({ hasText: 'Magpie' });
    await tools.filter({ hasText: zh('tools.magpieRunning') }).first().waitFor(SLOW);

    const connected = page.waitForResponse((r) => r.url().endsWith('/local/connect'), SLOW).then((r) => r.json());
    await wayButton(page, WORK_GROUP).click();
    const answer = (await connected).data;
    assert.equal(answer.imported, true);
    assert.equal(answer.models_ready, true);
    await page.waitForFunction((g) => document.querySelector(`[data-who="${g}"]`)?.textContent.includes('已导入'), WORK_GROUP, SLOW);
    await shots(page, 'installed', '#main .connect-section');
    await checkAccessibility(page, 'Magpie installed and a group connected');
  });

  it('a download that fails its checksum is told in the page language, installs nothing, and a second try installs', async () => {
    for (const file of ['magpie-linux-amd64', 'magpie-cli-linux-amd64']) {
      await suite.site.control('POST', '/__control/release-faults', { kind: 'wrong_sum', file, count: 1 });
    }
    const page = await signedIn();
    const zh = await catalogue('zh');
    await installButton(page).click();

    const failedTitle = zh('connect.install.failedInstall', { app: 'Magpie' });
    await notice(page).filter({ hasText: failedTitle }).waitFor(SLOW);
    assert.match(await notice(page).innerText(), new RegExp(zh('connect.install.wrongSum')));
    assert.deepEqual(magpieFiles(suite.app.dataDir), [], 'nothing installed and nothing left behind');
    for (const lang of ['en', 'ru']) {
      const say = await catalogue(lang);
      await switchLanguage(page, lang);
      const shown = await notice(page).innerText();
      assert.ok(shown.includes(say('connect.install.wrongSum')), `${lang}: ${shown}`);
      assert.ok(!/[\u4e00-\u9fff]/.test(shown.replace(/Magpie/g, '')), `${lang}: no Chinese in ${shown}`);
    }
    await switchLanguage(page, 'zh');
    await shots(page, 'failed', '#engine-notice');
    await checkAccessibility(page, 'Magpie install failed');

    // The website button opens Magpie's configured home page, nothing the page names.
    await notice(page).locator('[data-action="download"]').click();
    await poll(() => suite.app.opened().length, { tries: 100, every: 50 });
    assert.equal(suite.app.opened().length, 1);
    assert.match(suite.app.opened()[0], /^https:\/\/[^/]+\/?$/);

    // Tried again (the fault hit one download only): installed.
    await notice(page).locator('[data-action="install"][data-app="magpie"]').click();
    await notice(page).waitFor({ state: 'detached', timeout: 90000 });
    assert.ok(magpieFiles(suite.app.dataDir).includes('.local/bin/magpie'));
  });
});
