// The connect page in Chromium with its /local/ calls answered by the page stand-in
// (page-bridge.mjs): connecting a group and connecting it again, a key deleted on the
// site, the model list, connect all, the Cherry Studio hand-off and its guide, an
// install with progress and cancel, keyboard-only use, and how the page looks in both
// themes and the three languages at the window's usual and smallest size.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { LANGS, WINDOW_SIZES, missingChromium, testsUnless, catalogue, checkAccessibility, checkConnectLayout as checkLayout, spaced, themeShots, shot } from './harness.mjs';
import { bridgeSuite, defaultWorld } from './page-bridge.mjs';

const it = testsUnless(missingChromium(), { timeout: 120000 });

const suite = bridgeSuite();
const openPage = (world = defaultWorld(), options = {}) => suite.open(world, options);

const wayButton = (page, group, kind) => page.locator(`[data-action="connect"][data-group="${group}"][data-kind="${kind}"]`);
const statusOf = (page, group) => page.locator(`[data-who="${group}"] .who-line`).innerText();
const callsTo = (path) => suite.bridge.calls.filter((c) => c.path === path);

describe('the connect page', () => {
  it('a first connect creates the key and says the group is in Magpie; a second reuses the key', async () => {
    const page = await openPage();
    const t = await catalogue('zh');
    const button = wayButton(page, 11, 'work');
    await button.click();
    await page.waitForFunction(() => document.querySelector('[data-who="11"]')?.textContent.includes('已导入 Magpie'));
    assert.equal(spaced(await statusOf(page, 11)), '已导入 Magpie');
    assert.equal(await button.getAttribute('class'), 'way-btn is-done');
    assert.deepEqual(callsTo('/local/connect').map((c) => c.body), [{ group_id: 11, connect_all: false }]);
    assert.equal(suite.bridge.keyOf(11).id, 100);
    // The note under the row tells how to pick the new models, until it is dismissed.
    const note = page.locator('#note-11 .import-note');
    assert.match(spaced(await note.innerText()), /\/model/);
    await checkAccessibility(page, 'connected with its note');
    await page.click('#note-11 [data-action="import-note-seen"]');
    await note.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.kind), 'work', 'the focus goes back to the row');

    await button.click();
    await page.waitForFunction(() => !document.querySelector('[data-kind="work"][data-group="11"]')?.classList.contains('is-busy'));
    assert.equal(callsTo('/local/connect').length, 2);
    assert.equal(suite.bridge.keyOf(11).id, 100, 'the same key');
    assert.equal(await page.locator('#results-work').innerText(), '');
    void t;
  });

  it('a key deleted on the site: the outcome line offers a new key, the dialog recreates it', async () => {
    const page = await openPage();
    await wayButton(page, 11, 'work').click();
    await page.waitForFunction(() => document.querySelector('[data-who="11"]')?.textContent.includes('已导入'));
    suite.bridge.deleteKey(11);

    await wayButton(page, 11, 'work').click();
    const dialog = page.locator('#dialog');
    await dialog.waitFor({ state: 'visible' });
    const t = await catalogue('zh');
    assert.equal(await page.locator('#dialog-title').innerText(), t('connect.recreateTitle'));
    assert.match(await page.locator('#results-work').innerText(), /Claude 官方线路：网站上找不到这条专线原来的 Key/);
    assert.match(await page.locator('#results-work').innerText(), /停在「检查账户和专线」这一步/);
    await checkAccessibility(page, 'recreate dialog');

    // Cancel, then ask again from the outcome line.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    await page.click('#results-work [data-action="recreate-key"]');
    await dialog.waitFor({ state: 'visible' });
    await page.click('#dialog [data-action="recreate-confirmed"]');
    await page.waitForFunction(() => document.getElementById('results-work')?.textContent === '');
    const last = callsTo('/local/connect').at(-1);
    assert.deepEqual(last.body, { group_id: 11, connect_all: false, recreate: true });
    assert.equal(suite.bridge.keyOf(11).id, 101, 'a new key');
  });

  it('the model list: search past 8 rows, fold at 6, switch a model off, apply, connect again', async () => {
    const page = await openPage();
    await page.click('[data-action="toggle-models"][data-group="11"]');
    const panel = page.locator('#models-11');
    await panel.locator('.mgrid').waitFor();
    assert.equal(await panel.locator('.model-toggle').count(), 6);
    assert.equal(await panel.locator('.models-search').count(), 1, 'nine rows: a search field');
    assert.match(await panel.locator('[data-action="models-fold"]').innerText(), /9/);
    await panel.locator('.models-search').fill('model-9');
    await page.waitForFunction(() => document.querySelectorAll('#models-11 .model-toggle').length === 1);
    assert.equal(await panel.locator('[data-action="models-fold"]').count(), 0, 'no fold while searching');
    await panel.locator('.models-search').fill('');
    await checkAccessibility(page, 'model list');

    await panel.locator('[data-model="claude-model-2"]').click();
    assert.equal(await panel.locator('[data-model="claude-model-2"]').getAttribute('aria-checked'), 'false');
    await panel.locator('[data-action="models-apply"]').click();
    await page.waitForFunction(() => document.querySelector('[data-who="11"]')?.textContent.includes('已导入'));
    assert.deepEqual(callsTo('/local/models').filter((c) => c.method === 'POST').map((c) => c.body), [{ group_id: 11, off: ['claude-model-2'] }]);
    assert.equal(callsTo('/local/connect').length, 1);
    // The list is read again after the import and keeps the choice.
    await page.waitForFunction(() => document.querySelector('#models-11 [data-model="claude-model-2"]')?.getAttribute('aria-checked') === 'false');
    assert.equal(await panel.locator('.models-foot').count(), 0, 'nothing left to apply');

    // Switching every model off leaves the apply button disabled with its hint.
    await panel.locator('[data-action="models-none"]').click();
    assert.equal(await panel.locator('[data-action="models-apply"]').isDisabled(), true);
    assert.match(await panel.locator('.models-hint').innerText(), /至少选一个模型/);
  });

  it('connect all: the plan, the run and the outcome card', async () => {
    const page = await openPage();
    await page.click('#connect-all');
    await page.locator('#dialog').waitFor({ state: 'visible' });
    const plan = spaced(await page.locator('#dialog .plan').innerText());
    assert.match(plan, /导入 2 条专线到 Magpie：GPT 多模态、Claude 官方线路/);
    assert.match(plan, /把 Claude Code 换成 Velloran 的模型/);
    assert.match(plan, /Codex 保持 openai 的 gpt-5（别家），不动/);
    assert.match(plan, /生图交给 Magpie Image：用 GPT 多模态 的生图模型/);
    assert.match(plan, /在 Cherry Studio 里打开 1 个导入窗口/);
    await checkAccessibility(page, 'connect-all plan');
    await page.click('#dialog [data-action="connect-all-confirmed"]');
    const card = page.locator('.all-card');
    await card.waitFor();
    const text = spaced(await card.innerText());
    assert.match(text, /导入了 GPT 多模态、Claude 官方线路/);
    assert.match(text, /Claude Code 换成了 claude-model-1/);
    assert.match(text, /Magpie Image 用 gpt-image-1 生图/);
    assert.match(text, /Cherry Studio 打开了 1 个导入窗口/);
    assert.deepEqual(
      suite.bridge.calls.filter((c) => c.method === 'POST').map((c) => `${c.path} ${c.body.group_id} ${c.body.connect_all ?? ''}`),
      ['/local/connect 12 false', '/local/connect 11 true', '/local/draw 12 ', '/local/import 12 '],
    );
    assert.equal(await page.locator('#connect-all').getAttribute('aria-disabled'), 'true', 'nothing left');
    await checkAccessibility(page, 'connect-all card');
    await page.click('[data-action="all-card-seen"]');
    await card.waitFor({ state: 'detached' });
  });

  it('Cherry Studio: the hand-off, the link watch, the guide in pictures', async () => {
    const page = await openPage();
    await wayButton(page, 12, 'image').click();
    await page.waitForFunction(() => document.querySelector('[data-who="12"]')?.textContent.includes('待完成'));
    assert.match(spaced(await statusOf(page, 12)), /Cherry Studio 待完成/);
    assert.deepEqual(callsTo('/local/import').map((c) => c.body), [{ group_id: 12 }]);
    // The tools row counts the hand-off and offers the guide.
    await page.click('#tools-rows [data-action="cherry-guide"]');
    await page.locator('#dialog .guide-img-light').waitFor();
    assert.equal(await page.locator('#dialog .guide-count').innerText(), '1 / 6');
    await checkAccessibility(page, 'cherry guide');
    await page.click('#dialog [data-action="cherry-guide-step"][data-step="2"]');
    await page.waitForFunction(() => document.querySelector('#dialog .guide-count')?.textContent === '2 / 6');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.step), '3', 'the main button keeps the focus');
    const src = await page.locator('#dialog .guide-img-light').getAttribute('src');
    assert.equal(src, '/guide/cherry-2-light.svg');
    // Both pictures load (a busy machine may take a moment after the step changed).
    await page.waitForFunction(() => [...document.querySelectorAll('#dialog .guide-img')].every((i) => i.complete && i.naturalWidth > 0), null, {
      timeout: 10000,
    });
    await page.keyboard.press('Escape');
    // The watch reads the links every 12 seconds while the window is visible.
    await page.waitForFunction(() => document.querySelector('[data-who="12"]')?.textContent.includes('已连上'), null, { timeout: 20000 });
    assert.ok(callsTo('/local/image-links').length >= 1);
  });

  it('Cherry Studio missing: its notice under the row, the install with progress, then the hand-off by itself', async () => {
    const world = defaultWorld();
    world.cherry = { installed: false, installable: true };
    const page = await openPage(world);
    await wayButton(page, 12, 'image').click();
    const notice = page.locator('#cherry-notice');
    await notice.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'install', 'the notice takes the focus');
    await checkAccessibility(page, 'cherry notice');
    await page.click('#cherry-notice [data-action="install"]');
    await page.locator('#cherry-notice progress').waitFor();
    await page.waitForFunction(() => /MB/.test(document.querySelector('#cherry-notice .install-step')?.textContent || ''));
    await page.waitForFunction(() => document.querySelector('[data-who="12"]')?.textContent.includes('待完成'), null, { timeout: 15000 });
    assert.deepEqual(callsTo('/local/import').map((c) => c.body), [{ group_id: 12 }]);
  });

  it('installing Magpie: progress every poll, cancel, and what the failure says', async () => {
    const world = defaultWorld();
    world.engine = { installed: false, installable: true, running: false, ready: false };
    world.installSteps = ['checking', 'downloading', 'downloading', 'downloading', 'downloading', 'downloading', 'downloading', 'verifying', 'done'];
    const page = await openPage(world);
    assert.equal(await wayButton(page, 11, 'work').isDisabled(), true, 'not ready without Magpie');
    assert.equal(await wayButton(page, 11, 'work').getAttribute('aria-describedby'), 'engine-notice');
    await checkAccessibility(page, 'Magpie missing');
    await page.click('#engine-notice [data-action="install"]');
    await page.waitForFunction(() => Number(document.querySelector('#engine-notice progress')?.value) > 0);
    const polls = callsTo('/local/install').filter((c) => c.method === 'GET').length;
    assert.ok(polls >= 2);
    await checkLayout(page, 'installing Magpie');
    await page.click('#engine-notice [data-action="install-cancel"]');
    await page.waitForFunction(() => /没装上/.test(document.querySelector('#engine-notice .notice-title')?.textContent || ''));
    assert.match(await page.locator('#engine-notice').innerText(), /已取消下载/);
    assert.equal(await page.locator('#engine-notice [data-action="install"]').count(), 1, 'try again');
    // A poll sent just before the failure showed may still be on its way; after one
    // more interval nothing else may follow.
    await page.waitForTimeout(700);
    const after = callsTo('/local/install').length;
    await page.waitForTimeout(1500);
    assert.equal(callsTo('/local/install').length, after, 'polling stopped');
  });

  it('Magpie Image set by hand: the draw import asks before replacing it', async () => {
    const world = defaultWorld();
    world.magpieImage = { first: ['gpt-image-1'], model: 'my-own/flux-pro' };
    const page = await openPage(world);
    await wayButton(page, 12, 'draw').click();
    await page.locator('#dialog').waitFor({ state: 'visible' });
    assert.match(spaced(await page.locator('#dialog .dialog-body').innerText()), /现在是 my-own\/flux-pro（你自己在 Magpie 里设的）/);
    assert.equal(callsTo('/local/draw').length, 0, 'nothing changed before the answer');
    await checkAccessibility(page, 'replace dialog');
    await page.click('#dialog [data-action="draw-replace"]');
    await page.waitForFunction(() => document.querySelector('[data-who="12"]')?.textContent.includes('gpt-image-1'));
    assert.deepEqual(callsTo('/local/draw').map((c) => c.body), [{ action: 'connect', group_id: 12 }]);
    assert.match(await statusOf(page, 12), /已导入 Magpie · 生图用 gpt-image-1/, 'a draw import also puts the group in Magpie');
  });

  it('the pricing guide works an example through', async () => {
    const page = await openPage();
    await page.click('[data-action="pricing-help"]');
    await page.locator('#dialog .guide-steps').waitFor();
    const text = await page.locator('#dialog .dialog-body').innerText();
    assert.match(text, /汇率 \$1 = ¥7\.1/);
    assert.match(text, /以 Claude 官方线路 为例/);
    assert.match(text, /倍率 0\.8×/);
    await checkAccessibility(page, 'pricing guide');
  });

  it('keyboard only: a row, its model list and the recreate dialog', async () => {
    const page = await openPage();
    suite.bridge.deleteKey(11);
    await page.focus('[data-action="toggle-models"][data-group="11"]');
    await page.keyboard.press('Enter');
    await page.locator('#models-11 .model-toggle').first().waitFor();
    assert.equal(await page.getAttribute('[data-action="toggle-models"][data-group="11"]', 'aria-expanded'), 'true');
    await page.keyboard.press('Tab'); // the way button of the row
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.kind), 'work');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-who="11"]')?.textContent.includes('已导入'));
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.kind), 'work', 'focus stays on the button');

    // Model switches answer Space.
    await page.focus('#models-11 [data-model="claude-model-1"]');
    await page.keyboard.press('Space');
    assert.equal(await page.getAttribute('#models-11 [data-model="claude-model-1"]', 'aria-checked'), 'false');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.model), 'claude-model-1');
    await page.keyboard.press('Space');

    suite.bridge.deleteKey(11);
    await page.focus('[data-action="connect"][data-group="11"]');
    await page.keyboard.press('Enter');
    await page.locator('#dialog').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'dialog-title');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'recreate-confirmed');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('results-work')?.textContent === '');
    assert.deepEqual(callsTo('/local/connect').at(-1).body, { group_id: 11, connect_all: false, recreate: true });
  });

  describe('looks', () => {
    for (const lang of LANGS) {
      for (const [width, height] of WINDOW_SIZES) {
        it(`${lang} at ${width} × ${height}`, async () => {
          const world = defaultWorld();
          world.engine = { installed: true, installable: true, running: true, ready: true, version: '2.4.0' };
          world.magpieImage = { first: ['gpt-image-1'], outdated: { have: '2.4.0', need: '2.5.0' } };
          const page = await openPage(world, { lang, width, height });
          await page.click('[data-action="toggle-models"][data-group="11"]');
          await page.locator('#models-11 .mgrid').waitFor();
          await themeShots(page, `connect-${lang}-${width}x${height}`);
          await checkLayout(page, `connect ${lang} ${width}`);
          await page.click('#connect-all');
          await page.locator('#dialog').waitFor({ state: 'visible' });
          await themeShots(page, `connect-all-${lang}-${width}x${height}`);
          await checkLayout(page, `connect-all ${lang} ${width}`);
          await page.keyboard.press('Escape');
          await wayButton(page, 12, 'draw').click();
          await page.locator('#dialog').waitFor({ state: 'visible' });
          await checkLayout(page, `upgrade dialog ${lang} ${width}`);
          await shot(page, `connect-upgrade-${lang}-${width}x${height}-light`);
        });
      }
    }
  });
});
