// The Magpie Image block in Chromium, with the /local/ calls answered by the page
// stand-in (page-bridge.mjs): picking an image model from the menu by keyboard, the
// test picture and undo, each showing its stage while it runs and refusing a second
// press; failures worded by code in the page language; and how the block looks in
// both themes and the three languages at the window's usual and smallest size.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { LANGS, WINDOW_SIZES, missingChromium, testsUnless, catalogue, checkAccessibility, checkConnectLayout, spaced, themeShots } from './harness.mjs';
import { bridgeSuite, defaultWorld } from './page-bridge.mjs';

const it = testsUnless(missingChromium(), { timeout: 180000 });

const suite = bridgeSuite();

const tool = (id, name, status, extra = {}) => ({ id, name, status, detail: '', ...extra });

function drawWorld() {
  const w = defaultWorld();
  w.groups.push({
    id: 13,
    name: 'Grok 绘图',
    platform: 'grok',
    rate_multiplier: 1,
    allow_image_generation: true,
    import_targets: ['draw'],
    abilities: { chat: false, image: true, known: true, image_models: ['grok-imagine-image'] },
  });
  w.groups[1].abilities.image_models = ['gpt-image-1', 'gpt-image-2'];
  w.tools = [
    tool('claude', 'Claude Code', 'none', { family: 'claude', command: 'claude' }),
    tool('codex', 'Codex', 'none', { family: 'gpt', command: 'codex', app: 'running' }),
    tool('opencode', 'OpenCode', 'none', { command: 'opencode' }),
  ];
  w.drawRows = [
    tool('claude', 'Claude Code', 'configured', { model: 'vellor-u7-g12/gpt-image-1', command: 'claude' }),
    tool('codex', 'Codex', 'configured', { model: 'vellor-u7-g12/gpt-image-1', command: 'codex', app: 'running' }),
    tool('opencode', 'OpenCode', 'configured', { model: 'vellor-u7-g12/gpt-image-1', command: 'opencode' }),
    tool('magpie-note', '给 AI 的生图说明', 'noted'),
  ];
  w.drawPrice = 0.29;
  return w;
}

// The page once the block is there, scrolled to it.
async function openPage(world = drawWorld(), options = {}) {
  const page = await suite.open(world, { ...options, ready: '#draw-block' });
  await page.locator('#draw-block').scrollIntoViewIfNeeded();
  return page;
}

const block = (page) => page.locator('#draw-block');
const titleOf = async (page) => spaced(await block(page).locator('.draw-title').innerText());
const drawCalls = () => suite.bridge.calls.filter((c) => c.path === '/local/draw').map((c) => c.body);
const sketchCalls = () => suite.bridge.calls.filter((c) => c.path === '/local/sketch');
const said = (page, text) =>
  page.waitForFunction((want) => document.getElementById('announcement')?.textContent.replace(/\u00a0/g, ' ') === want, spaced(text));

// Opens the image-model menu from the keyboard and chooses the item of `group` and `model`.
async function pick(page, group, model) {
  await block(page).locator('.draw-picker').focus();
  await page.keyboard.press('Enter');
  const menu = page.locator('#model-menu');
  await menu.waitFor({ state: 'visible' });
  // The menu takes the focus once it has opened; the arrows move it from there.
  await page.waitForFunction(() => document.getElementById('model-menu')?.contains(document.activeElement));
  const items = menu.locator('.menu-item');
  const target = menu.locator(`[data-group="${group}"][data-model="${model}"]`);
  for (let i = 0; i < (await items.count()); i++) {
    if (await target.evaluate((el) => el === document.activeElement)) break;
    await page.keyboard.press('ArrowDown');
  }
  await page.keyboard.press('Enter');
  await menu.waitFor({ state: 'hidden' });
}

describe('Magpie Image', () => {
  it('a model picked from the menu draws; the test picture and undo show their stage and go once', async () => {
    const page = await openPage();
    const t = await catalogue('zh');
    assert.equal(await titleOf(page), spaced(t('tools.drawUnset')));
    assert.equal(await block(page).locator('[data-action="draw-sketch"]').count(), 0, 'no test picture before a group draws');
    await checkAccessibility(page, 'nothing drawing');

    // The menu: a labelled group per channel, its image models as items.
    await block(page).locator('.draw-picker').click();
    const menu = page.locator('#model-menu');
    await menu.waitFor({ state: 'visible' });
    assert.deepEqual(await menu.locator('.menu-label').allInnerTexts(), ['GPT 多模态', 'Grok 绘图']);
    assert.equal(await menu.locator('.menu-item').count(), 3);
    await checkAccessibility(page, 'image-model menu');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'hidden' });

    await pick(page, 12, 'gpt-image-2');
    await page.waitForFunction(() => document.querySelector('#draw-block .draw-title')?.textContent.includes('gpt-image-2'));
    assert.deepEqual(drawCalls(), [{ action: 'connect', group_id: 12, model: 'gpt-image-2' }]);
    assert.equal(await titleOf(page), spaced(t('tools.drawUsing', { model: 'gpt-image-2' })));
    assert.equal(
      spaced(await block(page).locator('.draw-where').innerText()),
      spaced(t('tools.drawWhereMany', { names: 'Claude Code、Codex', count: 3 })),
    );
    assert.equal(spaced(await block(page).locator('.draw-heading').innerText()), 'Magpie Image · GPT 多模态');
    assert.equal(await block(page).locator('[data-action="restart-tool"][data-tool="codex"]').count(), 1, 'Codex’s app runs');
    await said(page, t('connect.sayDoneDraw', { model: 'gpt-image-2' }));

    // The test picture: its price on the button, a stage while it draws, one request.
    const sketch = block(page).locator('[data-action="draw-sketch"]');
    assert.equal(spaced(await sketch.innerText()), spaced(t('tools.sketchBtn') + t('tools.sketchPricePart', { price: '¥0.29' })));
    suite.bridge.world.sketchHold = true;
    await sketch.click();
    await page.waitForFunction(() => document.querySelector('#draw-block [data-action="draw-sketch"]')?.getAttribute('aria-busy') === 'true');
    assert.equal(spaced(await block(page).locator('.sketch-area').innerText()), spaced(t('tools.sketchDrawingNote')));
    await block(page).locator('[data-action="draw-sketch"]').click({ force: true });
    await checkAccessibility(page, 'drawing the test picture');
    suite.bridge.releaseSketch();
    await block(page).locator('.sketch img').waitFor();
    assert.equal(sketchCalls().length, 1, 'the press while it drew sent nothing');
    assert.equal(await block(page).locator('.sketch img').getAttribute('alt'), t('tools.sketchAlt'));
    assert.ok(await block(page).locator('.sketch img').evaluate((img) => img.complete && img.naturalWidth === 96), 'the picture is drawn');
    assert.equal(spaced(await block(page).locator('figcaption').innerText()), spaced(t('tools.sketchCaption', { model: 'gpt-image-2', other: '' })));
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'draw-sketch', 'the focus stays on the button');
    await checkAccessibility(page, 'the test picture');

    // Undo: its stage, then what it did; the focus goes back to the group's button.
    suite.bridge.world.drawHold = 'undo';
    await block(page).locator('[data-action="draw-undo"]').click();
    await page.waitForFunction(() => document.querySelector('#draw-block [data-action="draw-undo"]')?.getAttribute('aria-busy') === 'true');
    assert.match(spaced(await block(page).innerText()), new RegExp(spaced(t('tools.undoBusy'))));
    assert.match(spaced(await page.locator('[data-who="12"] .who-line').innerText()), new RegExp(spaced(t('tools.undoBusy'))));
    await block(page).locator('[data-action="draw-undo"]').click({ force: true });
    suite.bridge.releaseDraw();
    await page.waitForFunction(() => !document.querySelector('#draw-block [data-action="draw-undo"]'));
    assert.deepEqual(drawCalls().slice(1), [{ action: 'undo', group_id: 12 }]);
    assert.equal(await titleOf(page), spaced(t('tools.drawUnset')));
    assert.match(spaced(await block(page).innerText()), new RegExp(spaced(t('tools.drawUndone')).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.equal(await block(page).locator('.sketch img').count(), 0, 'the picture went with the undo');
    assert.equal(await page.evaluate(() => `${document.activeElement?.dataset.group} ${document.activeElement?.dataset.kind}`), '12 draw');
    await said(page, t('tools.sayUndoDone'));
    await checkAccessibility(page, 'undone');
  });

  it('another group’s way asks before replacing; the menu does not', async () => {
    const page = await openPage();
    const t = await catalogue('zh');
    await pick(page, 12, 'gpt-image-1');
    await page.waitForFunction(() => document.querySelector('#draw-block .draw-title')?.textContent.includes('gpt-image-1'));

    await page.click('[data-action="connect"][data-group="13"][data-kind="draw"]');
    await page.locator('#dialog').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#dialog-title').innerText(), spaced(t('connect.replaceDialogTitle', { group: 'Grok 绘图' })).replace(/ /g, ' '));
    await page.keyboard.press('Escape');
    await page.locator('#dialog').waitFor({ state: 'hidden' });
    assert.equal(drawCalls().length, 1);

    await pick(page, 13, 'grok-imagine-image');
    await page.waitForFunction(() => document.querySelector('#draw-block .draw-heading')?.textContent.includes('Grok 绘图'));
    assert.equal(await page.locator('#dialog').isVisible(), false);
    assert.deepEqual(drawCalls().at(-1), { action: 'connect', group_id: 13, model: 'grok-imagine-image' });
    // The menu shows the model drawing now as chosen.
    await block(page).locator('.draw-picker').click();
    assert.equal(await page.locator('#model-menu [aria-checked="true"]').getAttribute('data-model'), 'grok-imagine-image');
  });

  it('failures are said in the page language, by code, with what to do next', async () => {
    const world = drawWorld();
    world.drawFail = { connect: { code: 'no_image_model', message: '这个分组没有列出生图模型', stage: 'loading_models', key_created: true } };
    const page = await openPage(world, { lang: 'en' });
    const t = await catalogue('en');
    await pick(page, 13, 'grok-imagine-image');
    await block(page).locator('.result-line').waitFor();
    assert.equal(
      spaced(await block(page).locator('.result-line').innerText()),
      spaced(`Grok 绘图: ${t('err.no_image_model')}${t('connect.keyReusedNote')}`),
    );
    assert.match(spaced(await page.locator('[data-who="13"] .who-line').innerText()), /Magpie Image/);
    await checkAccessibility(page, 'a failed draw');

    await pick(page, 12, 'gpt-image-1');
    await page.waitForFunction(() => !document.querySelector('#draw-block .result-line'));
    suite.bridge.world.sketchFail = { code: 'sketch_failed', message: '没有画出来：upstream said no' };
    await block(page).locator('[data-action="draw-sketch"]').click();
    await block(page).locator('.sketch-area .draw-problem').waitFor();
    assert.equal(spaced(await block(page).locator('.sketch-area').innerText()), spaced(t('err.sketch_failed')));
    await said(page, t('err.sketch_failed'));

    suite.bridge.world.drawFail = { undo: { code: 'not_drawing', message: 'Magpie Image 现在不是用Velloran的这个分组生图' } };
    await block(page).locator('[data-action="draw-undo"]').click();
    await said(page, t('tools.sayUndoFailed', { error: t('err.not_drawing') }));
    assert.match(spaced(await block(page).locator('.result-line').innerText()), new RegExp(spaced(t('err.not_drawing')).slice(0, 40).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    await checkAccessibility(page, 'failed test picture and undo');
  });

  describe('looks', () => {
    for (const lang of LANGS) {
      for (const [width, height] of WINDOW_SIZES) {
        it(`${lang} at ${width} × ${height}`, async () => {
          const world = drawWorld();
          world.drawRows = [
            ...world.drawRows.slice(0, 2),
            tool('opencode', 'OpenCode', 'failed', { detail: 'opencode cannot use MCP servers' }),
            tool('magpie-note', '给 AI 的生图说明', 'noted', { unread: ['claude'], detail: 'Claude Code 读不到给 AI 的生图说明' }),
          ];
          const page = await openPage(world, { lang, width, height });
          const name = `draw-${lang}-${width}x${height}`;
          await checkConnectLayout(page, `${name} nothing drawing`);
          await themeShots(page, `${name}-unset`, '#draw-block');

          await pick(page, 12, 'gpt-image-1');
          await page.waitForFunction(() => !!document.querySelector('#draw-block [data-action="draw-sketch"]'));
          await block(page).locator('[data-action="draw-sketch"]').click();
          await block(page).locator('.sketch img').waitFor();
          await page.locator('#draw-block').scrollIntoViewIfNeeded();
          await checkConnectLayout(page, name);
          await checkAccessibility(page, name);
          await themeShots(page, `${name}-drawing`, '#draw-block');

          await block(page).locator('.draw-picker').click();
          await page.locator('#model-menu').waitFor({ state: 'visible' });
          await themeShots(page, `${name}-menu`);
          await page.keyboard.press('Escape');
        });
      }
    }
  });
});
