// Starts the stand-in site and `velloran --serve` in fixture mode, and a Chromium
// (Debian's, never a downloaded one) with a fresh profile for each test; and holds
// what the browser test files share: their setup and cleanup around each test,
// signing in, switching the language, screenshots in each theme and language, and
// the accessibility and layout checks.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
const BUILD = process.env.VEL_BUILD_DIR ? path.resolve(process.env.VEL_BUILD_DIR) : path.join(ROOT, 'build');
export const APP_BIN = process.env.VELLORAN_BIN || path.join(BUILD, 'velloran');
export const SITE_BIN = process.env.VELLORAN_SITE_BIN || path.join(BUILD, 'velloran-standin-site');
export const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
export const MAGPIE_BIN = process.env.VELLORAN_MAGPIE_BIN || path.join(path.dirname(APP_BIN), 'velloran-standin-magpie');
export const ARTIFACTS = path.join(ROOT, 'test-artifacts', 'e2e');

// The stand-in site's demo account.
export const DEMO = { email: 'demo@velloran.test', password: 'velloran-demo' };
// For a step that waits on the program (an import, an install, a sign-in).
export const SLOW = { timeout: 60000 };
// The page's languages, and the `lang` of the document in each.
export const LANGS = ['zh', 'en', 'ru'];
export const DOC_LANG = { zh: 'zh-CN', en: 'en', ru: 'ru' };
// The window's usual size and its smallest, width by height.
export const WINDOW_SIZES = [
  [660, 600],
  [560, 420],
];

// A page's text with its no-break spaces (which keep product names whole) as plain
// ones, to compare with what a test expects.
export const spaced = (text) => String(text).replace(/\u00a0/g, ' ');

// Why the tests that need only Chromium cannot run here, or '' when they can.
export function missingChromium() {
  return existsSync(CHROMIUM) ? '' : `${CHROMIUM} is missing: apt-get install -y chromium`;
}

// Why the browser tests cannot run here, or '' when they can; with `magpie`, the
// stand-in Magpie is needed too.
export function missing({ magpie = false } = {}) {
  if (!existsSync(APP_BIN)) return `${path.relative(ROOT, APP_BIN)} is missing: build velloran first`;
  if (!existsSync(SITE_BIN)) return `${path.relative(ROOT, SITE_BIN)} is missing: build the stand-in site first`;
  const chromium = missingChromium();
  if (chromium) return chromium;
  if (magpie && !existsSync(MAGPIE_BIN)) return `${MAGPIE_BIN} is missing: build velloran-standin-magpie first`;
  return '';
}

// The `it` of a file whose tests need what `why` says is missing: while it is, each
// test is reported as skipped, with the reason. `options` go to every test (a timeout).
export function testsUnless(why, options = {}) {
  return (name, fn) => test(name, { skip: why ? `skipped: ${why}` : false, ...options }, fn);
}

// A stand-in program at `program` that writes the arguments it is started with, one
// a line, to `record`; `lines()` reads what it was given so far.
export function recordingProgram(program, record) {
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${record}'\n`);
  chmodSync(program, 0o755);
  return { program, lines: () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []) };
}

// Asks `check` every `every` ms until it holds or it was asked `tries` times, and
// resolves either way: what the test expects is asserted after.
export async function poll(check, { tries = 50, every = 100 } = {}) {
  for (let i = 0; i < tries && !(await check()); i++) await new Promise((r) => setTimeout(r, every));
}

// The files below `dir` whose names match `pattern`, as paths relative to `dir`, in
// the order they were found (none when `dir` does not exist).
export function filesUnder(dir, pattern) {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (pattern.test(e.name)) found.push(path.relative(dir, p));
    }
  };
  if (existsSync(dir)) walk(dir);
  return found;
}

const children = new Set();
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
});

// Starts a program and resolves with its first line of standard output.
function startWithFirstLine(bin, args, env, what) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(child);
    let stderr = '';
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const lines = createInterface({ input: child.stdout });
    const fail = (why) => {
      child.kill('SIGKILL');
      reject(new Error(`${what} ${why}${stderr ? `:\n${stderr}` : ''}`));
    };
    const timer = setTimeout(() => fail('printed nothing within 20 s'), 20000);
    child.once('exit', (code) => {
      children.delete(child);
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}${stderr ? `:\n${stderr}` : ''}`));
    });
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve({ child, line });
    });
  });
}

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
  children.delete(child);
}

export async function startSite() {
  const { child, line } = await startWithFirstLine(SITE_BIN, ['--port', '0', '--control'], process.env, 'the stand-in site');
  const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
  if (!m) throw new Error(`the stand-in site said: ${line}`);
  const url = m[1];
  const control = async (method, route, body) => {
    const res = await fetch(url + route, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    const data = text ? JSON.parse(text) : {};
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
    return data;
  };
  return {
    url,
    control,
    reset: () => control('POST', '/__control/reset'),
    settings: (pub) => control('POST', '/__control/settings', { public: pub }),
    verifyCode: async (email) => (await control('GET', `/__control/verify-code?email=${encodeURIComponent(email)}`)).code,
    resetLink: async (email) => (await control('GET', `/__control/reset-link?email=${encodeURIComponent(email)}`)).link,
    stop: () => stop(child),
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Pages the app opens in the browser go to a recording stand-in, never to this
// machine's browser: `opened()` lists their addresses.
export async function startApp(siteUrl, extraEnv = {}) {
  const dataDir = mkdtempSync(path.join(tmpdir(), 'velloran-e2e-'));
  const openerDir = mkdtempSync(path.join(tmpdir(), 'velloran-e2e-opener-'));
  const opener = recordingProgram(path.join(openerDir, 'opener.sh'), path.join(openerDir, 'opened.txt'));
  const env = {
    ...process.env,
    VELLOR_FIXTURE: '1',
    VELLOR_API_URL: siteUrl,
    VELLOR_DATA_DIR: dataDir,
    VELLOR_OPENER: opener.program,
    ...extraEnv,
  };
  const port = await freePort();
  const { child, line } = await startWithFirstLine(APP_BIN, ['--serve', '--port', String(port)], env, 'velloran --serve');
  const m = /^Velloran is serving at (\S+)/.exec(line);
  if (!m) throw new Error(`velloran --serve said: ${line}`);
  const launch = m[1];
  return {
    launch,
    dataDir,
    origin: new URL(launch).origin,
    opened: opener.lines,
    stop: async () => {
      await stop(child);
      rmSync(dataDir, { recursive: true, force: true });
      rmSync(openerDir, { recursive: true, force: true });
    },
  };
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A fresh profile each time: the language choice lives in the page's storage.
export async function openBrowser({ width = 660, height = 600, colorScheme = 'light', locale = 'zh-CN' } = {}) {
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(path.join(tmpdir(), 'velloran-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    args: CHROMIUM_ARGS,
    headless: true,
    viewport: { width, height },
    colorScheme,
    locale,
    reducedMotion: 'no-preference',
  });
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location()?.url || '';
    // A refused bridge call is reported by the page itself; what counts here is
    // script errors, blocked content and page files that failed to load.
    if (/\/local\//.test(where)) return;
    problems.push(`console: ${m.text()}${where ? ` (${where})` : ''}`);
  });
  return {
    context,
    page,
    problems,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the launch address with the wanted language. The page trades the one-time
// token of the address's fragment for its secret and keeps that in the tab's
// sessionStorage; a tab that holds it already opens the page without the (spent)
// token, as a reload would.
export async function openApp(page, app, lang) {
  const url = new URL(app.launch);
  if (lang) url.searchParams.set('lang', lang);
  const traded =
    page.url().startsWith(`${app.origin}/`) && (await page.evaluate(() => !!sessionStorage.getItem('vellor.session')));
  if (traded) url.hash = '';
  await page.goto(url.href);
  await page.waitForSelector('#main');
}

export async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// The catalogues, to compare what the page shows with what it should say (with the
// product names kept whole, as the page shows them).
export async function catalogue(lang) {
  const mod = await import(path.join(ROOT, 'frontend', 'locales', `${lang}.js`));
  const { keepNamesWhole } = await import(path.join(ROOT, 'frontend', 'i18n.js'));
  const texts = mod.default;
  return (key, params = {}) => {
    const text = texts[key] ?? key;
    return keepNamesWhole(text.replace(/\{(\w+)\}/g, (all, name) => (name in params ? String(params[name]) : all)));
  };
}

// ---------------------------------------------------------------------------
// A file of tests against the program

// The lifecycle of a file of tests against `velloran --serve`, as hooks where it is
// called (once, at the top of the file or of its describe): the stand-in site started
// for all the tests and reset before each; after each test the browser closed, then
// the program stopped.
// The returned suite holds `site`, and the `app` and `browser` of the test at hand.
//   skip        why the tests cannot run ('' when they can): then nothing is started
//   app         start the program before each test: true, or its extra environment
//               (an object, or a function of the site); else the tests call startApp
//   browser     open a browser before each test, once the program runs
//   problems    fail a test whose page reported problems (script errors, files that
//               failed to load), as they stood before the browser closed
//   beforeEach  more setup, after the rest; afterEach: more cleanup, after the program
//               stopped (each is given the suite)
export function serveSuite({ skip = '', app = false, browser = false, problems = false, beforeEach: setUp, afterEach: tearDown } = {}) {
  const suite = {
    site: null,
    app: null,
    browser: null,
    // The program for this test, with `env` added to its environment.
    async startApp(env = {}) {
      suite.app = await startApp(suite.site.url, env);
      return suite.app;
    },
    async openBrowser(options) {
      suite.browser = await openBrowser(options);
      return suite.browser;
    },
    // Opens the running program's window in Chinese in a new browser and signs in
    // with the demo account; resolves with the page once `ready` is there.
    async signedIn(ready) {
      const { page } = await suite.openBrowser();
      await openApp(page, suite.app, 'zh');
      await signIn(page, DEMO, ready, SLOW);
      return page;
    },
  };
  before(async () => {
    if (!skip) suite.site = await startSite();
  });
  after(async () => {
    await suite.site?.stop();
  });
  beforeEach(async () => {
    if (skip) return;
    await suite.site.reset();
    if (app) await suite.startApp(app === true ? {} : typeof app === 'function' ? app(suite.site) : app);
    if (browser) await suite.openBrowser();
    await setUp?.(suite);
  });
  afterEach(async () => {
    const left = suite.browser ? suite.browser.problems.slice() : [];
    await suite.browser?.close();
    suite.browser = null;
    await suite.app?.stop();
    suite.app = null;
    await tearDown?.(suite);
    if (problems) assert.deepEqual(left, []);
  });
  return suite;
}

// Signs in on the sign-in form as `who`; with `ready`, waits until that selector is
// there (`wait` holds the waiting's options, a longer timeout).
export async function signIn(page, who = DEMO, ready = '', wait = undefined) {
  await page.fill('#login-email', who.email);
  await page.fill('#login-password', who.password);
  await page.click('#login-submit');
  if (ready) await page.waitForSelector(ready, wait);
}

// Signs out from the account menu and waits for the sign-in form.
export async function signOut(page) {
  await page.click('.bar .avatar');
  await page.click('#account-menu [data-action="logout"]');
  await page.waitForSelector('#login-form');
}

// Switches the language through the header's menu (nothing to do when the page is in
// it already); the page keeps what it knows.
export async function switchLanguage(page, lang) {
  if ((await page.evaluate(() => document.documentElement.lang)) === DOC_LANG[lang]) return;
  await page.click('#window .lang-btn');
  await page.click(`[data-action="set-locale"][data-locale="${lang}"]`);
  await page.waitForFunction((l) => document.documentElement.lang === l, DOC_LANG[lang]);
}

// Screenshots of the state at hand in the light and the dark theme, as
// `${name}-light` and `${name}-dark`, then back to the light theme. `focus`, a
// selector, is scrolled into view in each theme first: a part drawn anew as it moves
// (an install's notice) is found again each time.
export async function themeShots(page, name, focus = '') {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    if (focus) await page.evaluate((sel) => document.querySelector(sel)?.scrollIntoView({ block: 'center' }), focus);
    await settle(page);
    await shot(page, `${name}-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// The same in each language, switched through the header's menu, as
// `${name}-${lang}-${scheme}`; then back to Chinese in the light theme.
export async function languageShots(page, name, focus = '') {
  for (const lang of LANGS) {
    await switchLanguage(page, lang);
    await themeShots(page, `${name}-${lang}`, focus);
  }
  await switchLanguage(page, 'zh');
}

// ---------------------------------------------------------------------------
// Accessibility: axe-core, from npm, put into the page by the test only.

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WCAG_A_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

// Lets entering animations end (an element fading in has no contrast yet) and the
// theme swap settle; endless ones (spinners, the mascot) are left alone.
export async function settle(page) {
  await page.evaluate(async () => {
    const finite = document.getAnimations().filter((a) => {
      const end = a.effect?.getComputedTiming?.().endTime;
      return Number.isFinite(end);
    });
    await Promise.race([Promise.all(finite.map((a) => a.finished.catch(() => {}))), new Promise((r) => setTimeout(r, 2000))]);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
}

function describeViolations(violations) {
  return violations
    .map((v) => {
      const nodes = v.nodes
        .slice(0, 5)
        .map((n) => `    ${n.target.join(' ')}: ${(n.failureSummary || '').split('\n').slice(1).join(' ').trim()}`)
        .join('\n');
      return `  ${v.id} (${v.impact}): ${v.help}\n${nodes}${v.nodes.length > 5 ? `\n    … ${v.nodes.length - 5} more` : ''}`;
    })
    .join('\n');
}

// Checks the page as it stands, in the light and the dark theme, against the WCAG
// 2.0, 2.1 and 2.2 A and AA rules of axe-core, and fails on any violation. Every
// browser test calls it for each state of a page it visits. Leaves the page in the
// theme it found.
export async function checkAccessibility(page, name) {
  const dark = await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches);
  const found = [];
  try {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await settle(page);
      // Evaluated through the debugging protocol, so the page's content security
      // policy (scripts from the page's own origin only) does not stand in the way.
      if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
      const violations = await page.evaluate(
        (tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }).then((r) => r.violations),
        WCAG_A_AA,
      );
      if (violations.length) found.push(`${name} (${scheme}):\n${describeViolations(violations)}`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: dark ? 'dark' : 'light' });
  }
  if (found.length) throw new Error(`accessibility violations:\n${found.join('\n')}`);
}

// ---------------------------------------------------------------------------
// Layout of the connect page

// Overflow and clipping on the connect page: the page never scrolls sideways, and no
// button, tag or notice title cuts its text.
function connectLayoutProblems() {
  const out = [];
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    return r.width > 2 && r.height > 2 && cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const de = document.documentElement;
  if (de.scrollWidth > de.clientWidth + 1) out.push(`the page is ${de.scrollWidth}px wide in ${de.clientWidth}px`);
  const main = document.getElementById('main');
  if (main && main.scrollWidth > main.clientWidth + 1) out.push(`the main area is ${main.scrollWidth}px wide in ${main.clientWidth}px`);
  for (const el of document.querySelectorAll('#main button, #dialog button, #main .tag, #main .notice-title, #main .legend-item b')) {
    if (!visible(el)) continue;
    if (el.scrollWidth > el.clientWidth + 1) out.push(`"${el.textContent.trim()}" is clipped (${el.scrollWidth} > ${el.clientWidth})`);
    const r = el.getBoundingClientRect();
    if (r.right > window.innerWidth + 0.5) out.push(`"${el.textContent.trim()}" runs past the window`);
  }
  for (const el of document.querySelectorAll('#main button, #dialog button')) {
    if (!visible(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 23.5 || r.height < 23.5) out.push(`"${el.textContent.trim() || el.getAttribute('aria-label')}" is a ${Math.round(r.width)} x ${Math.round(r.height)} px target`);
  }
  return out;
}

// Runs the connect page's layout check in both themes.
export async function checkConnectLayout(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await settle(page);
    const problems = await page.evaluate(connectLayoutProblems);
    if (problems.length) throw new Error(`layout problems in ${name} (${scheme}):\n  ${problems.join('\n  ')}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}
