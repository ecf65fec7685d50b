// Cherry Studio on the connect page against the program itself: `velloran --serve` in
// fixture mode with the stand-in site's Cherry Studio feed. An image group handed to
// the stand-in app reaches it as an import link, the page shows the hand-off and
// notices when the app first uses the key, and a second hand-off reuses the key. An
// install from the feed shows its progress, stops when cancelled and leaves nothing
// behind, and a later install finishes with Cherry Studio on the tools row.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import {
  MAGPIE_BIN,
  SLOW,
  missing,
  testsUnless,
  serveSuite,
  checkAccessibility,
  catalogue,
  switchLanguage,
  languageShots,
  recordingProgram,
  poll,
  filesUnder,
} from './harness.mjs';

const why = missing({ magpie: true });
if (why) console.log(`# Cherry Studio browser tests skipped: ${why}`);
const it = testsUnless(why, { timeout: 240000 });

const IMAGE_GROUP = 3; // GPT 官方: offers images

let scratch = '';
const suite = serveSuite({
  skip: why,
  problems: true,
  beforeEach: async ({ site }) => {
    scratch = mkdtempSync(path.join(tmpdir(), 'velloran-e2e-cherry-'));
    await site.control('DELETE', '/__control/release-faults');
  },
  afterEach: () => rmSync(scratch, { recursive: true, force: true }),
});

// A stand-in Cherry Studio: it writes the links it is started with, one a line.
function standInApp() {
  const { program, lines } = recordingProgram(path.join(scratch, 'Cherry-Studio-1.5.3-x86_64.AppImage'), path.join(scratch, 'handed.txt'));
  return { program, handed: lines };
}

async function signedIn(env) {
  await suite.startApp({ VELLOR_MAGPIE_BINARY: MAGPIE_BIN, VELLOR_CHERRY_FEED: `${suite.site.url}/cherry`, ...env });
  return suite.signedIn('#main .connect-section');
}

// Screenshots of the state at hand in each language and theme, then back to Chinese
// in the light theme. `focus` scrolls the part the state is about into view.
const shots = (page, name, focus) => languageShots(page, `connect-cherry-${name}`, focus);

const imageWay = (page) => page.locator(`[data-action="connect"][data-group="${IMAGE_GROUP}"][data-kind="image"]`);
const nextImport = (page) => page.waitForResponse((r) => r.url().endsWith('/local/import'), SLOW).then((r) => r.json());
const toolsRow = (page) => page.locator('#tools-rows .tool-row').filter({ hasText: 'Cherry Studio' });

// Files of a Cherry Studio install anywhere under the data directory.
const cherryFiles = (dir) => filesUnder(dir, /cherry/i);

describe('Cherry Studio against the program', () => {
  it('a hand-off reaches the app, is watched until the app uses the key, and a second one reuses the key', async () => {
    const cherry = standInApp();
    const page = await signedIn({ VELLOR_CHERRY_APP: cherry.program });
    const zh = await catalogue('zh');

    let answer = nextImport(page);
    await imageWay(page).click();
    const first = (await answer).data;
    assert.equal(first.opened, true);
    assert.equal(first.key_created, true);

    // The import link, with the group's provider, reached the stand-in app (started
    // detached, so it may take a moment to write).
    await poll(() => cherry.handed().length);
    const links = cherry.handed();
    assert.equal(links.length, 1, 'one link handed over');
    const link = new URL(links[0]);
    assert.equal(link.protocol, 'cherrystudio:');
    assert.match(links[0], /^cherrystudio:\/\/providers\/api-keys\?/);
    assert.deepEqual(suite.app.opened(), [], 'nothing went to the system opener');

    // Waiting for the app's first call: the tools row says so and offers the guide.
    const row = toolsRow(page);
    await row.filter({ hasText: zh('tools.cherryWaiting', { total: 1, waiting: 1 }) }).waitFor(SLOW);
    assert.equal(await row.locator('[data-action="cherry-guide"]').count(), 1);
    await shots(page, 'handed', '#local-tools');
    await checkAccessibility(page, 'Cherry Studio hand-off');

    // A second hand-off of the same group reuses its key and opens the app again.
    answer = nextImport(page);
    await imageWay(page).click();
    const second = (await answer).data;
    assert.equal(second.opened, true);
    assert.equal(second.key_created, false, 'the same key again');
    assert.equal(second.key_id, first.key_id);
    await poll(() => cherry.handed().length >= 2);
    const again = cherry.handed();
    assert.equal(again.length, 2);
    assert.equal(again[1], again[0], 'the same provider and key');

    // The app makes its first call with the key: the watch notices and the row says
    // the channel is linked. (A return to the window reads the links at once.)
    await suite.site.control('POST', `/__control/keys/${first.key_id}`, { used_now: true });
    const reread = page.waitForResponse((r) => r.url().endsWith('/local/image-links'), SLOW);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await reread;
    await row.filter({ hasText: zh('tools.cherryConnected', { total: 1 }) }).waitFor(SLOW);
    assert.equal(await row.locator('[data-action="cherry-guide"]').count(), 0);
    await shots(page, 'linked', '#local-tools');
    await checkAccessibility(page, 'Cherry Studio linked');
  });

  it('an install shows its progress, a cancel stops it and installs nothing, a later install finishes', async () => {
    // Slow enough to watch and to cancel in time: 1 KiB every 100 ms of a file of about
    // 256 KiB, some 25 s.
    await suite.site.control('POST', '/__control/release-faults', { kind: 'trickle', file: '*', chunk_bytes: 1024, interval_ms: 100, count: 1 });
    const handedLog = path.join(scratch, 'installed-app.txt');
    const page = await signedIn({ CHERRY_STANDIN_LOG: handedLog });
    const zh = await catalogue('zh');
    const dataDir = suite.app.dataDir;

    // Nothing installed: the row offers the one-click install, and so does the notice
    // under the image group once its way is chosen.
    const row = toolsRow(page);
    await row.filter({ hasText: zh('tools.cherryOptional') }).waitFor(SLOW);
    await imageWay(page).click();
    const notice = page.locator('#cherry-notice');
    await notice.waitFor(SLOW);
    await shots(page, 'missing', '#cherry-notice');
    await checkAccessibility(page, 'Cherry Studio missing');

    await notice.locator('[data-action="install"][data-app="cherry"]').click();
    const bar = notice.locator('progress.install-bar');
    await bar.waitFor(SLOW);
    // The bar moves: a first reading above zero, then a higher one.
    const value = () => bar.evaluate((el) => (el.hasAttribute('value') ? Number(el.value) : -1));
    await page.waitForFunction(() => Number(document.querySelector('#cherry-notice progress')?.getAttribute('value')) > 0, null, SLOW);
    const early = await value();
    await page.waitForFunction(
      (v) => Number(document.querySelector('#cherry-notice progress')?.getAttribute('value')) > v,
      early,
      SLOW,
    );
    assert.ok((await value()) > early, 'the bar moved on');
    assert.match(await notice.innerText(), /正在下载 · \d+\.\d \/ \d+\.\d MB/);
    assert.equal(await row.getAttribute('aria-busy'), 'true');
    await shots(page, 'installing', '#cherry-notice');
    await checkAccessibility(page, 'Cherry Studio installing');

    // Cancelled while it downloads: the page says so and nothing is installed.
    assert.ok((await value()) < 100, 'still downloading when cancelled');
    const cancelled = page.waitForResponse((r) => r.url().endsWith('/local/install') && r.request().method() === 'POST', SLOW);
    await notice.locator('[data-action="install-cancel"][data-app="cherry"]').click();
    assert.equal((await cancelled).ok(), true);
    await notice.filter({ hasText: zh('connect.install.failedInstall', { app: 'Cherry Studio' }) }).waitFor(SLOW);
    assert.match(await notice.innerText(), /已取消下载/);
    assert.equal(await notice.locator('progress').count(), 0);
    await row.filter({ hasText: zh('tools.cherryInstallFailed', { error: '已取消下载' }) }).waitFor(SLOW);
    assert.deepEqual(cherryFiles(path.join(dataDir, 'engine-home')), [], 'nothing installed and nothing left behind');
    assert.equal(existsSync(handedLog), false, 'no app was started');
    // In the other languages the program's words are told in theirs.
    const en = await catalogue('en');
    await switchLanguage(page, 'en');
    assert.match(await page.locator('#cherry-notice').innerText(), new RegExp(en('connect.install.cancelled')));
    assert.match(await row.innerText(), new RegExp(en('connect.install.cancelled')));
    await switchLanguage(page, 'zh');
    await shots(page, 'cancelled', '#cherry-notice');
    await checkAccessibility(page, 'Cherry Studio install cancelled');

    // Tried again (the trickle hit one download only): installed, the row says so,
    // and the group that waited for the app is handed to it.
    const handed = nextImport(page);
    await notice.locator('[data-action="install"][data-app="cherry"]').click();
    const handoff = (await handed).data;
    assert.equal(handoff.opened, true);
    await row.filter({ hasText: '1.5.3' }).waitFor(SLOW);
    assert.equal(await page.locator('#cherry-notice').count(), 0, 'the notice went with the install');
    await row.filter({ hasText: zh('tools.cherryWaiting', { total: 1, waiting: 1 }) }).waitFor(SLOW);
    await poll(() => existsSync(handedLog));
    assert.match(readFileSync(handedLog, 'utf8'), /^cherrystudio:\/\/providers\/api-keys\?/, 'the installed app got the import link');
    const installed = cherryFiles(path.join(dataDir, 'engine-home'));
    // The app and its desktop entry for the link scheme, and no download left over.
    assert.deepEqual(installed.sort(), ['.local/share/applications/cherrystudio.desktop', 'Applications/Cherry-Studio.AppImage']);
    await shots(page, 'installed', '#local-tools');
    await checkAccessibility(page, 'Cherry Studio installed');
  });
});
