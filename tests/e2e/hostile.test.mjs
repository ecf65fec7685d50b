// A hostile page on another local port, in the same browser as a signed-in window:
// it may not learn the per-run secret or the launch token, and nothing it sends may
// act on the program. Ports do not separate sites or cookies, so such a page is
// "same-site" to serve mode and shares every cookie with it; the hand-over must not
// rest on either.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';

import { DEMO, missing, testsUnless, serveSuite, openApp, signIn } from './harness.mjs';

const why = missing();
const it = testsUnless(why);

// Everything the page tries, each attempt reporting what it could read.
function hostilePage(app) {
  return `<!doctype html><meta charset="utf-8"><title>elsewhere</title><body><script>
const APP = ${JSON.stringify(app)};
window.results = [];
const note = (name, got) => window.results.push({ name, got: String(got) });
async function attempt(name, fn) {
  try { note(name, await fn()); } catch (e) { note(name, 'threw ' + e); }
}
const loaded = (el) => new Promise((r) => { el.onload = () => r('load'); el.onerror = () => r('error'); setTimeout(() => r('timeout'), 5000); });
const logout = JSON.stringify({ action: 'logout' });
(async () => {
  // The bootstrap script as a script of this page (it would carry the page's cookies).
  const script = document.createElement('script');
  script.src = APP + '/bootstrap.js';
  document.head.append(script);
  note('script tag', await loaded(script));
  note('script tag result', JSON.stringify(window.VELLOR ?? null));
  // Reading answers across origins.
  await attempt('read bootstrap', async () => (await fetch(APP + '/bootstrap.js', { credentials: 'include' })).text());
  await attempt('read index', async () => (await fetch(APP + '/', { credentials: 'include' })).text());
  await attempt('launch guess', async () => (await fetch(APP + '/launch', { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: '{"launch":"guess"}' })).text());
  await attempt('launch guess, simple', async () => (await fetch(APP + '/launch', { method: 'POST', mode: 'no-cors', credentials: 'include', body: '{"launch":"guess"}' })).type);
  // Triggers that need no answer: signing the window out.
  await attempt('logout, simple', async () => (await fetch(APP + '/local/session', { method: 'POST', mode: 'no-cors', credentials: 'include', body: logout })).type);
  await attempt('logout, json', async () => (await fetch(APP + '/local/session', { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: logout })).status);
  await attempt('logout, beacon', async () => navigator.sendBeacon(APP + '/local/session', logout));
  const sink = document.createElement('iframe');
  sink.name = 'sink';
  document.body.append(sink);
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = APP + '/local/session';
  form.enctype = 'text/plain';
  form.target = 'sink';
  const field = document.createElement('input');
  field.name = '{"action":"logout","x":"';
  field.value = '"}';
  form.append(field);
  document.body.append(form);
  const posted = loaded(sink);
  form.submit();
  note('logout, form', await posted);
  // Framing the window, and reaching into a window it opens.
  const frame = document.createElement('iframe');
  frame.src = APP + '/';
  document.body.append(frame);
  note('frame', await loaded(frame));
  await attempt('frame storage', () => JSON.stringify(frame.contentWindow.sessionStorage));
  await attempt('frame address', () => frame.contentWindow.location.href);
  const opened = window.open(APP + '/', 'other');
  await new Promise((r) => setTimeout(r, 1500));
  await attempt('opened storage', () => JSON.stringify(opened.sessionStorage));
  await attempt('opened address', () => opened.location.href);
  await attempt('own storage', () => JSON.stringify(Object.entries(sessionStorage)) + JSON.stringify(Object.entries(localStorage)) + document.cookie);
  window.done = true;
})();
</script></body>`;
}

describe('a hostile page on another local port', () => {
  let hostile;
  const suite = serveSuite({
    skip: why,
    app: true,
    beforeEach: async ({ app }) => {
      hostile = createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(hostilePage(app.origin));
      });
      await new Promise((r) => hostile.listen(0, '127.0.0.1', r));
    },
    afterEach: async () => {
      await new Promise((r) => (hostile ? hostile.close(r) : r()));
      hostile = null;
    },
  });

  it('learns neither the secret nor the launch token and cannot sign the window out', async () => {
    const { app } = suite;
    const { page, context } = await suite.openBrowser();
    const token = new URL(app.launch).hash.replace('#launch=', '');
    await openApp(page, app, 'en');
    await signIn(page, DEMO, '.bar .tabs');
    const secret = await page.evaluate(() => sessionStorage.getItem('vellor.session'));
    assert.match(secret, /^[0-9a-f]{64}$/);
    assert.equal(new URL(page.url()).hash, '', 'the launch token left the address');
    assert.deepEqual(await context.cookies(), [], 'serve mode sets no cookie');

    const evil = await context.newPage();
    await evil.goto(`http://127.0.0.1:${hostile.address().port}/`);
    await evil.waitForFunction(() => window.done === true, null, { timeout: 60000 });
    const results = await evil.evaluate(() => window.results);
    const seen = JSON.stringify(results);
    assert.ok(!seen.includes(secret), `the hostile page learnt the secret: ${seen}`);
    assert.ok(!seen.includes(token), `the hostile page learnt the launch token: ${seen}`);
    const got = Object.fromEntries(results.map((r) => [r.name, r.got]));
    assert.equal(got['script tag'], 'error', 'serve mode refuses the script to another port');
    assert.match(got['frame storage'], /^threw/);
    assert.match(got['opened storage'], /^threw/);

    // Still signed in: none of the attempts reached the service.
    const state = await page.evaluate(async (s) => {
      const res = await fetch('/local/state?part=account', { headers: { 'X-Vellor-Session': s } });
      return { status: res.status, body: await res.text() };
    }, secret);
    assert.equal(state.status, 200, state.body);
    assert.ok(state.body.includes(DEMO.email), `signed out by the hostile page: ${state.body}`);
    // The launch token is spent: replaying it gives nothing.
    const replay = await evil.evaluate(async ([origin, t]) => {
      try {
        const res = await fetch(origin + '/launch', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ launch: t }) });
        return await res.text();
      } catch (e) {
        return 'threw ' + e;
      }
    }, [app.origin, token]);
    assert.ok(!replay.includes(secret));
  });
});
