// The connect page against the program itself: `velloran --serve` in fixture mode with
// the stand-in site and the stand-in Magpie. A group connected for the first time
// gets a key and lands in Magpie; connected again it reuses the key; a key deleted on
// the site is made anew after the recreate dialog; a model switched off stays off
// after the import; connect all shows its plan and its outcome card.
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import { MAGPIE_BIN, SLOW, missing, testsUnless, serveSuite, shot, checkAccessibility } from './harness.mjs';

const why = missing({ magpie: true });
if (why) console.log(`# connect browser tests skipped: ${why}`);
const it = testsUnless(why, { timeout: 180000 });

const suite = serveSuite({ skip: why, problems: true });

async function signedIn(t) {
  await suite.startApp({ VELLOR_MAGPIE_BINARY: MAGPIE_BIN });
  const page = await suite.signedIn('#main .connect-section, #main .empty');
  // A program without the connect routes lists the groups without their ways.
  if (!(await page.locator('[data-action="connect"]').count())) {
    t.skip('this build offers no ways to connect a group yet');
    return null;
  }
  return page;
}

const wayButton = (page, group, kind) => page.locator(`[data-action="connect"][data-group="${group}"][data-kind="${kind}"]`);
const connected = (page, group) =>
  page.waitForFunction((g) => document.querySelector(`[data-who="${g}"]`)?.textContent.includes('已导入'), group, SLOW);
const idle = (page, group, kind) =>
  page.waitForFunction(
    ([g, k]) => !document.querySelector(`[data-action="connect"][data-group="${g}"][data-kind="${k}"]`)?.classList.contains('is-busy'),
    [group, kind],
    SLOW,
  );

// The answer of the next /local/connect call, as the page received it.
const nextConnect = (page) => page.waitForResponse((r) => r.url().endsWith('/local/connect'), SLOW).then((r) => r.json());

describe('connecting against the program', () => {
  it('first connect makes the key and imports it; a second reuses it; a deleted key is made anew', async (t) => {
    const page = await signedIn(t);
    if (!page) return;
    let answer = nextConnect(page);
    await wayButton(page, 1, 'work').click();
    const first = (await answer).data;
    await connected(page, 1);
    assert.equal(first.key_created, true);
    assert.equal(first.imported && first.models_ready, true);
    await shot(page, 'connect-serve-first');
    await checkAccessibility(page, 'connected group');

    answer = nextConnect(page);
    await wayButton(page, 1, 'work').click();
    const second = (await answer).data;
    await idle(page, 1, 'work');
    assert.equal(second.key_created, false, 'the same key again');
    assert.equal(second.key_id, first.key_id);

    await suite.site.control('POST', `/__control/keys/${first.key_id}`, { delete: true });
    answer = nextConnect(page);
    await wayButton(page, 1, 'work').click();
    const refused = await answer;
    assert.equal(refused.error?.code, 'key_missing');
    await page.locator('#dialog').waitFor({ state: 'visible' });
    assert.match(await page.locator('#results-work').innerText(), /Claude 官方直连/);
    answer = nextConnect(page);
    await page.click('#dialog [data-action="recreate-confirmed"]');
    const made = (await answer).data;
    await idle(page, 1, 'work');
    assert.equal(made.key_created, true);
    assert.notEqual(made.key_id, first.key_id);
    assert.equal(await page.locator('#results-work').innerText(), '');
  });

  it('a model switched off stays off after the import', async (t) => {
    const page = await signedIn(t);
    if (!page) return;
    await wayButton(page, 1, 'work').click();
    await connected(page, 1);
    await page.click('[data-action="toggle-models"][data-group="1"]');
    const first = page.locator('#models-1 .model-toggle').first();
    await first.waitFor(SLOW);
    const id = await first.getAttribute('data-model');
    await first.click();
    const reread = page.waitForResponse((r) => r.url().includes('/local/models?group_id=1'), SLOW);
    await page.click('#models-1 [data-action="models-apply"]');
    const list = (await (await reread).json()).data.models;
    assert.equal(list.find((m) => m.id === id)?.on, false);
    await page.waitForFunction((m) => document.querySelector(`#models-1 [data-model="${m}"]`)?.getAttribute('aria-checked') === 'false', id, SLOW);
  });

  it('connect all: the plan, then the outcome card', async (t) => {
    const page = await signedIn(t);
    if (!page) return;
    const all = page.locator('#connect-all');
    if ((await all.getAttribute('aria-disabled')) === 'true') {
      t.skip('nothing to connect with this Magpie');
      return;
    }
    await all.click();
    await page.locator('#dialog .plan').waitFor();
    assert.match(await page.locator('#dialog .plan').innerText(), /导入 \d+ 条专线到 Magpie/);
    await page.click('#dialog [data-action="connect-all-confirmed"]');
    await page.locator('.all-card').waitFor({ timeout: 150000 });
    assert.match(await page.locator('.all-card').innerText(), /全部接入做完了/);
    await shot(page, 'connect-serve-all');
    await checkAccessibility(page, 'connect-all outcome');
  });
});
