// Cherry Studio on the connect page against the program itself: `velloran --serve` in
// fixture mode with the stand-in site's Cherry Studio feed. An image group handed to
// the stand-in app reaches it as an import link, the page shows the hand-off and
// notices when the app first uses the key, and a second hand-off reuses the key. An
// install from the feed shows its progress, stops when cancelled and leaves nothing
// behind, and a later install finishes with Cherry Studio on the tools row.
import { describe, test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { APP_BIN, missing, startSite, startApp, openBrowser, openApp, shot, settle, checkAccessibility, catalogue } from './harness.mjs';

const MAGPIE_BIN = process.env.VELLORAN_MAGPIE_BIN || path.join(path.dirname(APP_BIN), 'velloran-standin-magpie');
const why = missing() || (existsSync(MAGPIE_BIN) ? '' : `${MAGPIE_BIN} is missing: build velloran-standin-magpie first`);
if (why) console.log(`# Cherry Studio browser tests skipped: ${why}`);
const it = (name, fn) => test(name, { skip: why ? `skipped: ${why}` : false, timeout: 240000 }, fn);

const DEMO = { email: 'demo@velloran.test', password: 'velloran-demo' };
const SLOW = { timeout: 60000 };
const IMAGE_GROUP = 3; // GPT 官方: offers images
const DOC_LANG = { zh: 'zh-CN', en: 'en', ru: 'ru' };

let site = null;
let app = null;
let browser = null;
let scratch = '';

// A stand-in Cherry Studio: it writes the links it is started with, one a line.
function standInApp() {
  const program = path.join(scratch, 'Cherry-Studio-1.5.3-x86_64.AppImage');
  const log = path.join(scratch, 'handed.txt');
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`);
  chmodSync(program, 0o755);
  return { program, handed: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) };
}

async function signedIn(env) {
  app = await startApp(site.url, { VELLOR_MAGPIE_BINARY: MAGPIE_BIN, VELLOR_CHERRY_FEED: `${site.url}/cherry`, ...env });
  browser = await openBrowser();
  const page = browser.page;
  await openApp(page, app, 'zh');
  await page.fill('#login-email', DEMO.email);
  await page.fill('#login-password', DEMO.password);
  await page.click('#login-submit');
  await page.waitForSelector('#main .connect-section', SLOW);
  return page;
}

// Switches the language through the header's menu; the page keeps what it knows.
async function switchLanguage(page, lang) {
  if ((await page.evaluate(() => document.documentElement.lang)) === DOC_LANG[lang]) return;
  await page.click('#window .lang-btn');
  await page.click(`[data-action="set-locale"][data-locale="${lang}"]`);
  await page.waitForFunction((l) => document.documentElement.lang === l, DOC_LANG[lang]);
}

// Screenshots of the state at hand in each language and theme, then back to Chinese
// in the light theme. `focus` scrolls the part the state is about into view.
async function shots(page, name, focus) {
  for (const lang of ['zh', 'en', 'ru']) {
    await switchLanguage(page, lang);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      // The notices are drawn anew as an install moves: scrolled to by selector.
      if (focus) await page.evaluate((sel) => document.querySelector(sel)?.scrollIntoView({ block: 'center' }), focus);
      await settle(page);
      await shot(page, `connect-cherry-${name}-${lang}-${scheme}`);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await switchLanguage(page, 'zh');
}

const imageWay = (page) => page.locator(`[data-action="connect"][data-group="${IMAGE_GROUP}"][data-kind="image"]`);
const nextImport = (page) => page.waitForResponse((r) => r.url().endsWith('/local/import'), SLOW).then((r) => r.json());
const toolsRow = (page) => page.locator('#tools-rows .tool-row').filter({ hasText: 'Cherry Studio' });

// Files of a Cherry Studio install anywhere under the data directory.
function cherryFiles(dir) {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/cherry/i.test(e.name)) found.push(path.relative(dir, p));
    }
  };
  if (existsSync(dir)) walk(dir);
  return found;
}

describe('Cherry Studio against the program', () => {
  before(async () => {
    if (!why) site = await startSite();
  });
  after(async () => {
    await site?.stop();
  });
  beforeEach(async () => {
    scratch = mkdtempSync(path.join(tmpdir(), 'velloran-e2e-cherry-'));
    await site?.reset();
    await site?.control('DELETE', '/__control/release-faults');
  });
  afterEach(async () => {
    const problems = browser ? browser.problems.slice() : [];
    await browser?.close();
    await app?.stop();
    browser = null;
    app = null;
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(problems, []);
  });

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
    for (let i = 0; i < 50 && !cherry.handed().length; i++) await new Promise((r) => setTimeout(r, 100));
    const links = cherry.handed();
    assert.equal(links.length, 1, 'one link handed over');
    const link = new URL(links[0]);
    assert.equal(link.protocol, 'cherrystudio:');
    assert.match(links[0], /^cherrystudio:\/\/providers\/api-keys\?/);
    assert.deepEqual(app.opened(), [], 'nothing went to the system opener');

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
    for (let i = 0; i < 50 && cherry.handed().length < 2; i++) await new Promise((r) => setTimeout(r, 100));
    const again = cherry.handed();
    assert.equal(again.length, 2);
    assert.equal(again[1], again[0], 'the same provider and key');

    // The app makes its first call with the key: the watch notices and the row says
    // the channel is linked. (A return to the window reads the links at once.)
    await site.control('POST', `/__control/keys/${first.key_id}`, { used_now: true });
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
    await site.control('POST', '/__control/release-faults', { kind: 'trickle', file: '*', chunk_bytes: 1024, interval_ms: 100, count: 1 });
    const handedLog = path.join(scratch, 'installed-app.txt');
    const page = await signedIn({ CHERRY_STANDIN_LOG: handedLog });
    const zh = await catalogue('zh');
    const dataDir = app.dataDir;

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
    for (let i = 0; i < 50 && !existsSync(handedLog); i++) await new Promise((r) => setTimeout(r, 100));
    assert.match(readFileSync(handedLog, 'utf8'), /^cherrystudio:\/\/providers\/api-keys\?/, 'the installed app got the import link');
    const installed = cherryFiles(path.join(dataDir, 'engine-home'));
    // The app and its desktop entry for the link scheme, and no download left over.
    assert.deepEqual(installed.sort(), ['.local/share/applications/cherrystudio.desktop', 'Applications/Cherry-Studio.AppImage']);
    await shots(page, 'installed', '#local-tools');
    await checkAccessibility(page, 'Cherry Studio installed');
  });
});
