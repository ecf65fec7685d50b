// The coding tools of "this computer's tools" in Chromium, with the /local/ calls
// answered by the page stand-in (page-bridge.mjs): subscription first from the
// keyboard with its dialog, the site's model, restore and restart, each showing its
// stage while it runs and refusing a second press; failures worded by code in the page
// language; and how the rows look (a preference on, a deleted chain, Magpie's list
// unreadable) in both themes and the three languages at the window's usual and
// smallest size.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { LANGS, WINDOW_SIZES, missingChromium, testsUnless, shot, catalogue, checkAccessibility, checkConnectLayout, spaced, themeShots } from './harness.mjs';
import { bridgeSuite, defaultWorld } from './page-bridge.mjs';

const it = testsUnless(missingChromium(), { timeout: 180000 });

const suite = bridgeSuite();

function toolsWorld() {
  const w = defaultWorld();
  w.signins = { claude: 'claude', codex: 'codex' };
  w.tools = [
    {
      id: 'claude',
      name: 'Claude Code',
      status: 'other',
      family: 'claude',
      model: 'claude/claude-opus-4-1',
      command: 'claude',
      offer: 'vellor-u7-g11-k100/claude-model-1',
      detail: '',
    },
    {
      id: 'claude-desktop',
      name: 'Claude Desktop · Code',
      status: 'configured',
      family: 'claude',
      model: 'vellor-u7-g11-k100/claude-model-1',
      app: 'running',
      offer: 'vellor-u7-g11-k100/claude-model-1',
      detail: '',
    },
    { id: 'codex', name: 'Codex', status: 'none', family: 'gpt', model: 'gpt-5', command: 'codex', offer: 'vellor-u7-g12-k101/gpt-5', detail: '' },
    { id: 'opencode', name: 'OpenCode', status: 'none', family: '', command: 'opencode', detail: '' },
  ];
  w.prefer = [
    { tool: 'claude', on: false, group_id: 11, group_name: 'Claude 官方线路', model: 'claude-model-1' },
    { tool: 'codex', on: false, group_id: 12, group_name: 'GPT 多模态', model: 'gpt-5' },
  ];
  return w;
}

// The page once the tools' rows are there, scrolled to them.
async function openPage(world = toolsWorld(), options = {}) {
  const page = await suite.open(world, { ...options, ready: '#tools-rows [data-tool-row="codex"]' });
  await page.locator('#local-tools').scrollIntoViewIfNeeded();
  return page;
}

const rowOf = (page, id) => page.locator(`[data-tool-row="${id}"]`);
const switchOf = (page, id) => page.locator(`[data-tool-row="${id}"] [role="switch"]`);
const toolCalls = () => suite.bridge.calls.filter((c) => c.path === '/local/tool').map((c) => c.body);
const wordsOf = async (page, id) => spaced(await rowOf(page, id).locator('.row-words').innerText());
// Waits until the live region says `text`.
const said = (page, text) =>
  page.waitForFunction((want) => document.getElementById('announcement')?.textContent.replace(/\u00a0/g, ' ') === want, spaced(text));

describe('the coding tools', () => {
  it('subscription first from the keyboard: the switch asks, shows its stage, turns on and off', async () => {
    const page = await openPage();
    const t = await catalogue('zh');
    const sw = switchOf(page, 'codex');
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    assert.equal(await sw.getAttribute('title'), t('tools.preferTitle', { vendor: 'ChatGPT' }));
    await sw.focus();
    await page.keyboard.press('Space');
    const dialog = page.locator('#dialog');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#dialog-title').innerText(), t('tools.preferDialogTitle', { name: 'Codex' }));
    assert.equal(await dialog.locator('.prefer-limits li').count(), 6);
    assert.match(spaced(await dialog.locator('.dialog-body').innerText()), /GPT 多模态 的 gpt-5 来答/);
    await checkAccessibility(page, 'subscription-first dialog');
    assert.deepEqual(toolCalls(), [], 'nothing is sent before the user agrees');

    // Agreed: the switch is busy and the row says what runs until the answer comes.
    suite.bridge.world.toolHold = 'prefer codex';
    await page.locator('#dialog [data-action="prefer-on"]').focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'hidden' });
    await page.waitForFunction(() => document.querySelector('[data-tool-row="codex"] [role="switch"]')?.getAttribute('aria-busy') === 'true');
    assert.equal(await wordsOf(page, 'codex'), spaced(t('tools.stage.prefer')));
    assert.equal(await rowOf(page, 'claude').locator('[data-action="use-site"]').getAttribute('aria-disabled'), 'true', 'other tools wait');
    await checkAccessibility(page, 'switch busy');
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');
    suite.bridge.releaseTool();
    await page.waitForFunction(() => document.querySelector('[data-tool-row="codex"] [role="switch"]')?.getAttribute('aria-checked') === 'true');
    assert.deepEqual(toolCalls(), [{ action: 'prefer', id: 'codex' }], 'the presses while busy sent nothing');
    assert.equal(await wordsOf(page, 'codex'), spaced(t('tools.preferStatus', { group: 'GPT 多模态', model: 'gpt-5' })));
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'switch', 'the focus stays on the switch');
    await said(page, t('tools.sayPreferOn', { name: 'Codex' }));

    // Off needs no question.
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.querySelector('[data-tool-row="codex"] [role="switch"]')?.getAttribute('aria-checked') === 'false');
    assert.deepEqual(toolCalls().at(-1), { action: 'unprefer', id: 'codex' });
    assert.equal(await wordsOf(page, 'codex'), spaced(t('tools.usesOwnSetting', { model: 'gpt-5' })));
  });

  it('the site’s model, restore and restart, each with its stage and one press only', async () => {
    const page = await openPage();
    const t = await catalogue('zh');
    const use = rowOf(page, 'codex').locator('[data-action="use-site"]');
    assert.equal(await use.getAttribute('title'), t('tools.useSiteTitle', { model: 'gpt-5' }));
    suite.bridge.world.toolHold = 'use codex';
    await use.click();
    await page.waitForFunction(() => document.querySelector('[data-tool-row="codex"] [data-action="use-site"]')?.getAttribute('aria-busy') === 'true');
    assert.equal(await wordsOf(page, 'codex'), spaced(t('tools.stage.use')));
    await use.click({ force: true });
    suite.bridge.releaseTool();
    await page.waitForFunction(() => !document.querySelector('[data-tool-row="codex"] [data-action="use-site"]'));
    assert.equal(await wordsOf(page, 'codex'), spaced(t('tools.usingModel', { model: 'gpt-5' })));
    await said(page, t('tools.sayUseSiteDone', { name: 'Codex', model: 'gpt-5', after: t('tools.sayUseSiteAfterCodex') }));

    await rowOf(page, 'codex').locator('[data-action="restore-tool"]').click();
    await page.waitForFunction(() => !!document.querySelector('[data-tool-row="codex"] [data-action="use-site"]'));
    assert.equal(await wordsOf(page, 'codex'), spaced(t('tools.usesOwnSetting', { model: 'gpt-5' })));
    assert.deepEqual(toolCalls(), [
      { action: 'use', id: 'codex' },
      { action: 'restore', id: 'codex' },
    ]);

    // Claude Desktop runs: restarting asks first, and its button waits for the answer.
    await rowOf(page, 'claude-desktop').locator('[data-action="restart-tool"]').click();
    await page.locator('#dialog').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#dialog-title').innerText(), t('tools.restartDialogTitle', { name: 'Claude Desktop · Code' }));
    await checkAccessibility(page, 'restart dialog');
    suite.bridge.world.toolHold = 'restart claude-desktop';
    const confirm = page.locator('#dialog [data-action="restart-confirmed"]');
    await confirm.click();
    await page.waitForFunction(() => document.querySelector('#dialog [data-action="restart-confirmed"]')?.getAttribute('aria-busy') === 'true');
    assert.equal(spaced(await confirm.innerText()), spaced(t('tools.restartingBtn')));
    await confirm.click({ force: true });
    suite.bridge.releaseTool();
    await page.locator('#dialog').waitFor({ state: 'hidden' });
    assert.equal(toolCalls().filter((c) => c.action === 'restart').length, 1);
    await said(page, t('tools.sayRestarted', { name: 'Claude Desktop · Code' }));
  });

  it('a failure is said in the page language, by its code, with what to do next', async () => {
    const world = toolsWorld();
    world.toolFail = {
      'prefer claude': { code: 'no_pairing', message: '还没有同厂商的Velloran专线导入 Magpie，或它和订阅没有同一个模型；先把 claude-max / claude-pro 这类专线导入 Magpie' },
      'use opencode': { code: 'no_pairing', message: '还没有可用的专线导入 Magpie，不能换成Velloran' },
    };
    world.tools[3].offer = 'vellor-u7-g11-k100/claude-model-1';
    const page = await openPage(world, { lang: 'en' });
    const t = await catalogue('en');
    await switchOf(page, 'claude').click();
    await page.locator('#dialog [data-action="prefer-on"]').click();
    await page.waitForFunction(() => !document.getElementById('toast')?.hidden);
    assert.equal(
      spaced(await page.locator('#toast').innerText()),
      spaced(t('tools.fail.prefer', { name: 'Claude Code', error: t('tools.errNoPairing', { hint: 'claude-max / claude-pro' }) })),
    );
    // Once the snapshot is read again the switch is free and still off.
    await page.waitForFunction(() => !document.querySelector('[data-tool-row="claude"] [role="switch"]')?.hasAttribute('aria-busy'));
    assert.equal(await switchOf(page, 'claude').getAttribute('aria-checked'), 'false');
    await checkAccessibility(page, 'failure toast');

    await rowOf(page, 'opencode').locator('[data-action="use-site"]').click();
    await page.waitForFunction((want) => document.getElementById('toast')?.textContent.replace(/\u00a0/g, ' ') === want, spaced(t('tools.fail.use', { name: 'OpenCode', error: t('tools.errNoOfferAny') })));
  });

  describe('looks', () => {
    for (const lang of LANGS) {
      for (const [width, height] of WINDOW_SIZES) {
        it(`${lang} at ${width} × ${height}`, async () => {
          const world = toolsWorld();
          // Claude Code on its chain; Codex off with its switch; Claude Desktop set up.
          world.tools[0] = { ...world.tools[0], model: 'group/vellor-claude-first' };
          world.prefer[0].on = true;
          const page = await openPage(world, { lang, width, height });
          const name = `connect-tools-${lang}-${width}x${height}`;
          await checkConnectLayout(page, name);
          await checkAccessibility(page, name);
          await themeShots(page, name);

          await switchOf(page, 'codex').click();
          await page.locator('#dialog').waitFor({ state: 'visible' });
          await checkConnectLayout(page, `${name} dialog`);
          await themeShots(page, `connect-tools-prefer-${lang}-${width}x${height}`);
          await page.keyboard.press('Escape');
          await page.locator('#dialog').waitFor({ state: 'hidden' });
        });
      }

      it(`${lang}: a deleted chain, a change under way, Magpie's list unreadable`, async () => {
        const world = toolsWorld();
        world.tools[0] = { ...world.tools[0], model: 'group/vellor-claude-first' };
        Object.assign(world.prefer[0], { on: true, missing: true });
        const page = await openPage(world, { lang });
        const t = await catalogue(lang);
        assert.equal(await wordsOf(page, 'claude'), spaced(t('tools.preferMissing')));
        assert.deepEqual(await rowOf(page, 'claude').locator('button').evaluateAll((bs) => bs.map((b) => b.dataset.action)), ['restore-tool']);
        suite.bridge.world.toolHold = 'use codex';
        await rowOf(page, 'codex').locator('[data-action="use-site"]').click();
        await page.waitForFunction(() => document.querySelector('[data-tool-row="codex"]')?.getAttribute('aria-busy') === 'true');
        await checkConnectLayout(page, `tools states ${lang}`);
        await checkAccessibility(page, `tools states ${lang}`);
        await themeShots(page, `connect-tools-states-${lang}`);
        suite.bridge.releaseTool();
        await page.waitForFunction(() => document.querySelector('[data-tool-row="codex"]')?.getAttribute('aria-busy') === null);

        // The tool list could not be read: the row says so and offers Magpie's own page.
        suite.bridge.world.tools = [];
        suite.bridge.world.prefer = [];
        suite.bridge.world.toolsError = 'Magpie ls 失败：exit status 1';
        suite.bridge.world.toolsDetail = 'exit status 1';
        await page.emulateMedia({ colorScheme: 'light' });
        await page.click('[data-action="refresh"]');
        await page.waitForSelector('#tools-rows [data-action="agents"]');
        await page.locator('#local-tools').scrollIntoViewIfNeeded();
        await checkAccessibility(page, `tools unreadable ${lang}`);
        await shot(page, `connect-tools-unreadable-${lang}-light`);

        // Another program on Magpie's port: the Magpie row says so in the page's
        // language, whole, and offers to check again.
        Object.assign(suite.bridge.world.engine, { running: false, ready: false, error: 'Magpie 的网关端口被其他程序占用', reason: 'port_taken' });
        await page.click('header [data-action="refresh"]');
        const magpieRow = page.locator('#local-tools li.tool-row', { hasText: 'Magpie' }).first();
        await magpieRow.locator('[data-action="refresh"]').waitFor();
        assert.equal(spaced(await magpieRow.locator('.row-words').innerText()), spaced(`2.4.0 · ${t('connect.magpieProblem.portTaken')}`));
        await checkConnectLayout(page, `magpie problem ${lang}`);
        await themeShots(page, `connect-tools-magpie-problem-${lang}`);
      });
    }
  });
});
