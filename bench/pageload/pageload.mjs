// Page-load benchmark (not a pass/fail test): the first contentful paint of the
// sign-in page in Debian's Chromium, for
//   A. the program: `velloran --serve` in fixture mode against the stand-in site, and
//   B. the floor: the same page files (frontend/) from static_server.mjs,
// each cold (a fresh browser profile) and warm (a reload in the same profile, which
// asks again for every page file with its ETag). Runs in pairs A B A B ..., each run
// with its own server and browser, and prints a Markdown report: every pair, the
// medians and the ratio A / B pair by pair. It also counts the language catalogues
// (/locales/*.js) the program's page fetched until the sign-in card was there.
//
//   node pageload.mjs [PAIRS]     (default 5; VEL_BUILD_DIR names the build)
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { ROOT, missing, openBrowser, startApp, startSite } from '../../tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const pairs = Number(process.argv[2] || 5);
if (!Number.isInteger(pairs) || pairs < 1) {
  console.error(`bad number of pairs: ${process.argv[2]}`);
  process.exit(2);
}
const why = missing();
if (why) {
  console.error(why);
  process.exit(1);
}

// Starts the static floor server; resolves with its address and a stop function.
function startFloor() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(here, 'static_server.mjs'), path.join(ROOT, 'frontend')], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    child.once('exit', (code) => reject(new Error(`the static server exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => {
      const m = /^listening on (\S+)/.exec(line);
      if (!m) return reject(new Error(`the static server said: ${line}`));
      resolve({
        url: m[1],
        stop: () =>
          new Promise((done) => {
            child.removeAllListeners('exit');
            if (child.exitCode !== null) return done();
            child.once('exit', done);
            child.kill('SIGTERM');
          }),
      });
    });
  });
}

// The page's own first-contentful-paint entry (ms from the navigation's start).
function firstContentfulPaint(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const [entry] = performance.getEntriesByName('first-contentful-paint');
        if (entry) return resolve(entry.startTime);
        const timer = setTimeout(() => resolve(null), 15000);
        new PerformanceObserver((list) => {
          const [e] = list.getEntriesByName('first-contentful-paint');
          if (e) {
            clearTimeout(timer);
            resolve(e.startTime);
          }
        }).observe({ type: 'paint', buffered: true });
      }),
  );
}

// One run: a fresh profile, the address loaded (cold), then reloaded (warm). With
// `signIn` it also waits for the sign-in card after each load and counts the
// catalogues fetched until then.
async function run(address, signIn) {
  const browser = await openBrowser();
  const { page } = browser;
  let catalogues = 0;
  let fetched = 0;
  let revalidated = 0;
  page.on('request', (req) => {
    if (/\/locales\/[^/]+\.js$/.test(new URL(req.url()).pathname)) catalogues += 1;
  });
  page.on('response', (res) => {
    if (new URL(res.url()).origin !== new URL(address).origin) return;
    fetched += 1;
    if (res.status() === 304) revalidated += 1;
  });
  try {
    const out = {};
    await page.goto(address, { waitUntil: 'load' });
    out.cold = await firstContentfulPaint(page);
    if (signIn) {
      await page.waitForSelector('#main', { timeout: 30000 });
      out.drawn = await page.evaluate(() => performance.now());
      out.catalogues = catalogues;
    }
    // The same pause in both runs, so the first load's own work is over before the
    // reload (the floor's page keeps failing its bridge calls meanwhile).
    await page.waitForTimeout(1000);
    catalogues = 0;
    fetched = 0;
    revalidated = 0;
    await page.reload({ waitUntil: 'load' });
    out.warm = await firstContentfulPaint(page);
    if (signIn) {
      await page.waitForSelector('#main', { timeout: 30000 });
      out.warmCatalogues = catalogues;
    }
    out.revalidated = `${revalidated}/${fetched}`;
    return out;
  } finally {
    await browser.close();
  }
}

function median(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return NaN;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}
const ms = (x) => (Number.isFinite(x) ? x.toFixed(1) : 'n/a');
const times = (x) => (Number.isFinite(x) ? x.toFixed(2) : 'n/a');

const site = await startSite();
const rows = [];
try {
  for (let i = 0; i < pairs; i += 1) {
    const app = await startApp(site.url);
    let a;
    try {
      a = await run(app.launch, true);
    } finally {
      await app.stop();
    }
    const floor = await startFloor();
    let b;
    try {
      // The same shape of address; the floor has nothing to trade the token for.
      b = await run(`${floor.url}#launch=0`, false);
    } finally {
      await floor.stop();
    }
    rows.push({ a, b, cold: a.cold / b.cold, warm: a.warm / b.warm });
  }
} finally {
  await site.stop();
}

console.log('## Page load: first contentful paint of the sign-in page\n');
console.log(
  `Debian's Chromium (headless, fresh profile per run, locale zh-CN), ${pairs} pairs A B; ` +
    'A = `velloran --serve` in fixture mode against the stand-in site, B = the floor, ' +
    'frontend/ from a minimal static Node server (no compression, the same ETag rule, a fixed ' +
    '/bootstrap.js). Cold: the first load in a fresh profile; warm: a reload in the same ' +
    'profile. FCP is the page\'s own `first-contentful-paint` entry, ms from the start of ' +
    'the navigation. "304s" counts the page files the warm reload revalidated, of all it ' +
    'fetched from the server.\n',
);
console.log(
  '| pair | A cold ms | B cold ms | A/B cold | A warm ms | B warm ms | A/B warm | A sign-in card ms | A catalogues cold | A catalogues warm | A 304s | B 304s |',
);
console.log('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
rows.forEach((r, i) => {
  console.log(
    `| ${i + 1} | ${ms(r.a.cold)} | ${ms(r.b.cold)} | ${times(r.cold)} | ${ms(r.a.warm)} | ${ms(r.b.warm)} | ` +
      `${times(r.warm)} | ${ms(r.a.drawn)} | ${r.a.catalogues} | ${r.a.warmCatalogues} | ${r.a.revalidated} | ${r.b.revalidated} |`,
  );
});
const col = (f) => rows.map(f);
console.log(
  `| median | ${ms(median(col((r) => r.a.cold)))} | ${ms(median(col((r) => r.b.cold)))} | ${times(median(col((r) => r.cold)))} | ` +
    `${ms(median(col((r) => r.a.warm)))} | ${ms(median(col((r) => r.b.warm)))} | ${times(median(col((r) => r.warm)))} | ` +
    `${ms(median(col((r) => r.a.drawn)))} | ${median(col((r) => r.a.catalogues))} | ${median(col((r) => r.a.warmCatalogues))} | | |`,
);
console.log(
  `\nLanguage catalogues fetched at start: ${Math.max(...col((r) => r.a.catalogues))} at most over the cold runs.`,
);
