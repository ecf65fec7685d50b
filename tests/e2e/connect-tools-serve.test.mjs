// The coding tools against the program itself: `velloran --serve` in fixture mode with
// the stand-in site and the stand-in Magpie, whose Codex keeps its model in its own
// config.toml under the fixture's engine home. Subscription first on and off, the
// site's model and restore each end with that file as they should; a change Magpie
// refuses is shown, and leaves the file and prefer.json as they were.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { MAGPIE_BIN, SLOW, missing, testsUnless, serveSuite, shot, checkAccessibility, settle, spaced } from './harness.mjs';

const why = missing({ magpie: true });
if (why) console.log(`# coding-tool browser tests skipped: ${why}`);
const it = testsUnless(why, { timeout: 180000 });

const CODEX = 'model = "gpt-5"\napproval = "never"\n';

const suite = serveSuite({ skip: why, problems: true });

const codexFile = () => path.join(suite.app.dataDir, 'engine-home', '.codex', 'config.toml');
const codex = () => readFileSync(codexFile(), 'utf8');
const receipts = () => path.join(suite.app.dataDir, 'prefer.json');

// Signs in, puts Codex on this computer with its own settings file, and imports the
// OpenAI group into Magpie.
async function ready(knobs = {}) {
  await suite.startApp({
    VELLOR_MAGPIE_BINARY: MAGPIE_BIN,
    VELLOR_STANDIN_MAGPIE_SUBSCRIPTIONS: 'codex=gpt-5,gpt-5-mini',
    ...knobs,
  });
  mkdirSync(path.dirname(codexFile()), { recursive: true });
  writeFileSync(codexFile(), CODEX);
  const page = await suite.signedIn('#main .connect-section');
  await page.click('[data-action="connect"][data-group="3"][data-kind="work"]');
  await page.waitForFunction(() => document.querySelector('[data-who="3"]')?.textContent.includes('已导入'), null, SLOW);
  await page.waitForSelector('[data-tool-row="codex"] [role="switch"]', SLOW);
  await page.locator('#local-tools').scrollIntoViewIfNeeded();
  return page;
}

const row = (page) => page.locator('[data-tool-row="codex"]');
const words = async (page) => spaced(await row(page).locator('.row-words').innerText());
const idle = (page) =>
  page.waitForFunction(() => !document.querySelector('[data-tool-row="codex"]')?.hasAttribute('aria-busy'), null, SLOW);

describe('coding tools against the program', () => {
  it('subscription first on and off, the site’s model and restore, each leaving the file as it should', async () => {
    const page = await ready();
    assert.match(await words(page), /用它自己的设置（gpt-5）/);

    await row(page).locator('[role="switch"]').click();
    await page.locator('#dialog').waitFor({ state: 'visible' });
    await page.click('#dialog [data-action="prefer-on"]');
    await page.waitForFunction(() => document.querySelector('[data-tool-row="codex"] [role="switch"]')?.getAttribute('aria-checked') === 'true', null, SLOW);
    await idle(page);
    assert.match(await words(page), /订阅优先 · 用完换 Velloran GPT 官方 · gpt-5/);
    assert.equal(codex(), 'model = "magpie/group/vellor-gpt-first"\napproval = "never"\n');
    assert.equal(JSON.parse(readFileSync(receipts(), 'utf8')).codex.before, 'gpt-5');
    await page.locator('#dialog').waitFor({ state: 'hidden' });
    await settle(page);
    await shot(page, 'connect-tools-serve-preferred');
    await checkAccessibility(page, 'Codex on subscription first');

    await row(page).locator('[role="switch"]').click();
    await page.waitForFunction(() => document.querySelector('[data-tool-row="codex"] [role="switch"]')?.getAttribute('aria-checked') === 'false', null, SLOW);
    await idle(page);
    assert.equal(codex(), CODEX, 'the user’s file as it was');
    assert.equal(existsSync(receipts()), false);

    await row(page).locator('[data-action="use-site"]').click();
    await page.waitForFunction(() => !document.querySelector('[data-tool-row="codex"] [data-action="use-site"]'), null, SLOW);
    await idle(page);
    assert.match(codex(), /^model = "magpie\/vellor-u1-g3-k\d+\/gpt-5"\napproval = "never"\n$/);
    assert.match(await words(page), /用 gpt-5/);

    await row(page).locator('[data-action="restore-tool"]').click();
    await page.waitForFunction(() => !!document.querySelector('[data-tool-row="codex"] [data-action="use-site"]'), null, SLOW);
    await idle(page);
    assert.equal(codex(), CODEX);
    assert.equal(existsSync(receipts()), false);
  });

  it('a change Magpie refuses is shown, and leaves the file and the receipts as they were', async () => {
    const page = await ready({ VELLOR_STANDIN_MAGPIE_FAIL: 'group add' });
    await row(page).locator('[role="switch"]').click();
    await page.locator('#dialog').waitFor({ state: 'visible' });
    await page.click('#dialog [data-action="prefer-on"]');
    await page.waitForFunction(() => /没能打开订阅优先/.test(document.getElementById('toast')?.textContent || ''), null, SLOW);
    assert.match(await page.locator('#toast').innerText(), /Codex 没能打开订阅优先：没能在 Magpie 里建路由组：simulated failure of group add/);
    await idle(page);
    assert.equal(await row(page).locator('[role="switch"]').getAttribute('aria-checked'), 'false');
    assert.equal(codex(), CODEX);
    assert.equal(existsSync(receipts()), false);
    await settle(page);
    await shot(page, 'connect-tools-serve-refused');
    await checkAccessibility(page, 'a refused preference');
  });
});
