// Magpie Image against the program itself: `velloran --serve` in fixture mode with the
// stand-in site and the stand-in Magpie, whose settings.json sits in the fixture's
// engine home. Drawing with a group sets Magpie's image model and gives Claude Code
// and Codex the image tool, the test picture is a real PNG from Magpie's gateway, and
// undo gives settings.json back byte for byte; a gateway that refuses to draw is said
// (in English by its code, with Magpie's reason quoted).
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { MAGPIE_BIN, SLOW, missing, testsUnless, serveSuite, shot, checkAccessibility, settle, spaced, catalogue, switchLanguage } from './harness.mjs';

const why = missing({ magpie: true });
if (why) console.log(`# Magpie Image browser tests skipped: ${why}`);
const it = testsUnless(why, { timeout: 180000 });

const suite = serveSuite({ skip: why, problems: true });

const settingsFile = () => path.join(suite.app.dataDir, 'engine-home', '.config', 'magpie', 'settings.json');
const settings = () => (existsSync(settingsFile()) ? readFileSync(settingsFile(), 'utf8') : '');
const receipt = () => path.join(suite.app.dataDir, 'magpie-image.json');

async function ready(knobs = {}) {
  await suite.startApp({ VELLOR_MAGPIE_BINARY: MAGPIE_BIN, VELLOR_STANDIN_MAGPIE_AGENTS: 'claude,codex', ...knobs });
  const page = await suite.signedIn('#main .connect-section');
  await page.waitForSelector('#draw-block');
  await page.waitForFunction(() => !document.querySelector('#draw-block')?.hasAttribute('aria-busy'), null, SLOW);
  return page;
}

async function drawWithGpt(page) {
  await page.click('[data-action="connect"][data-group="3"][data-kind="draw"]');
  await page.waitForFunction(() => !!document.querySelector('#draw-block [data-action="draw-sketch"]'), null, SLOW);
  await page.locator('#draw-block').scrollIntoViewIfNeeded();
}

describe('Magpie Image against the program', () => {
  it('draw, a real test picture, and undo giving settings.json back', async () => {
    const page = await ready();
    const t = await catalogue('zh');
    const before = settings();
    assert.match(before, /"port"/, 'Magpie’s port is in its settings before anything is drawn');

    await drawWithGpt(page);
    const block = page.locator('#draw-block');
    assert.equal(spaced(await block.locator('.draw-title').innerText()), spaced(t('tools.drawUsing', { model: 'gpt-image-1' })));
    assert.equal(spaced(await block.locator('.draw-where').innerText()), spaced(t('tools.drawWhereShort', { names: 'Claude Code、Codex' })));
    assert.match(settings(), /"imageGen": "vellor-u1-g3-k\d+\/gpt-image-1"/);
    assert.equal(JSON.parse(readFileSync(receipt(), 'utf8')).group_id, 3);
    assert.match(spaced(await page.locator('[data-who="3"] .who-line').innerText()), /生图用 gpt-image-1/);

    await block.locator('[data-action="draw-sketch"]').click();
    await block.locator('.sketch img').waitFor(SLOW);
    const png = await block.locator('.sketch img').evaluate((img) => ({ src: img.getAttribute('src').slice(0, 22), width: img.naturalWidth }));
    assert.deepEqual(png, { src: 'data:image/png;base64,', width: 32 });
    await settle(page);
    await shot(page, 'draw-serve-picture');
    await checkAccessibility(page, 'drawing with a test picture');

    await block.locator('[data-action="draw-undo"]').click();
    await page.waitForFunction(() => !document.querySelector('#draw-block [data-action="draw-undo"]'), null, SLOW);
    assert.equal(settings(), before, 'the user’s settings.json as it was');
    assert.equal(existsSync(receipt()), false);
    assert.match(spaced(await block.innerText()), /已撤销：Magpie 的生图模型和编程工具里的 Magpie Image 都还原成接入前的样子。/);
    await checkAccessibility(page, 'undone');
  });

  it('a gateway that refuses to draw is said, and changes nothing', async () => {
    const page = await ready({ VELLOR_STANDIN_MAGPIE_FAIL: 'images' });
    await drawWithGpt(page);
    const drawn = settings();
    const block = page.locator('#draw-block');
    await block.locator('[data-action="draw-sketch"]').click();
    await block.locator('.sketch-area .draw-problem').waitFor(SLOW);
    assert.match(spaced(await block.locator('.sketch-area').innerText()), /simulated failure of images/);
    assert.equal(settings(), drawn);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'draw-sketch');
    await settle(page);
    await shot(page, 'draw-serve-refused');
    await checkAccessibility(page, 'a refused test picture');

    // In English it is said by its code, with Magpie's own reason quoted.
    const En = await catalogue('en');
    await switchLanguage(page, 'en');
    const said = En('err.sketchFailedSaid', { line: 'simulated failure of images' });
    await page.waitForFunction((text) => (document.querySelector('#draw-block .sketch-area')?.textContent || '').includes(text), said, SLOW);
    assert.doesNotMatch(await block.locator('.sketch-area').innerText(), /[\u4e00-\u9fff]/);
    await settle(page);
    await shot(page, 'draw-serve-refused-en');
  });
});
