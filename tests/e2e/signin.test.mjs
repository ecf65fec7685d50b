// The real pages in Chromium against `velloran --serve` in fixture mode and the
// stand-in site: start-up in each language, sign-in, sign-up, recovery, sign-out,
// what failures say, and how the window looks at its usual and its smallest size.
// Every state of a page the tests reach is checked against the WCAG A and AA rules
// in both themes (checkAccessibility).
import { describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  DEMO,
  DOC_LANG,
  LANGS,
  WINDOW_SIZES,
  missing,
  testsUnless,
  serveSuite,
  openApp,
  signIn,
  signOut,
  switchLanguage,
  shot,
  catalogue,
  checkAccessibility,
  settle,
} from './harness.mjs';

const why = missing();
if (why) console.log(`# browser tests skipped: ${why}`);

// The stand-in site's account with two-step verification, which the window does not offer.
const TWO_FACTOR = { email: '2fa@velloran.test', password: 'velloran-2fa' };

const visibleText = (page, sel) => page.locator(sel).innerText();

// Overlapping header controls, sideways scrolling, clipped labels, targets under
// 24 px and field borders under 3:1 against the card.
function layoutProblems() {
  const out = [];
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    return r.width > 2 && r.height > 2 && cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const de = document.documentElement;
  if (de.scrollWidth > de.clientWidth + 1) out.push(`the page is ${de.scrollWidth}px wide in ${de.clientWidth}px`);
  const items = [...document.querySelectorAll('.bar .brand, .bar .tab, .bar .bar-end > *')].filter(visible);
  for (let i = 0; i < items.length; i++) {
    const a = items[i].getBoundingClientRect();
    if (a.right > window.innerWidth + 0.5) out.push(`${items[i].className} runs past the window`);
    for (let j = i + 1; j < items.length; j++) {
      const b = items[j].getBoundingClientRect();
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) {
        out.push(`"${items[i].textContent.trim()}" overlaps "${items[j].textContent.trim()}"`);
      }
    }
  }
  for (const el of document.querySelectorAll('button, label, .pill, .auth-title, .page-title, .problem-text')) {
    if (!visible(el)) continue;
    if (el.scrollWidth > el.clientWidth + 1) out.push(`"${el.textContent.trim()}" is clipped (${el.scrollWidth} > ${el.clientWidth})`);
  }
  for (const el of document.querySelectorAll('#window button, #window a[href], #window label.check')) {
    if (!visible(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 23.5 || r.height < 23.5) out.push(`"${el.textContent.trim() || el.getAttribute('aria-label')}" is a ${Math.round(r.width)} x ${Math.round(r.height)} px target`);
  }
  // rgb(r g b) in 0..255, or color(srgb r g b) in 0..1 (what a color-mix() computes to).
  const rgb = (c) => {
    const n = (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
    return c.startsWith('color(srgb') ? n.map((v) => v * 255) : n;
  };
  const lum = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  for (const input of document.querySelectorAll('#main .field input')) {
    if (!visible(input)) continue;
    const card = input.closest('.card');
    const border = ratio(rgb(getComputedStyle(input).borderTopColor), rgb(getComputedStyle(card || document.body).backgroundColor));
    if (border < 3) out.push(`#${input.id} has a border of ${border.toFixed(2)}:1 against its card`);
  }
  return out;
}

// The layout check of a page state in the light and the dark theme, leaving the page
// in the theme it found.
async function checkLayout(page, name) {
  const dark = await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches);
  try {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await settle(page);
      assert.deepEqual(await page.evaluate(layoutProblems), [], `${name} (${scheme})`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: dark ? 'dark' : 'light' });
  }
}

// Each test is skipped (and counted as such) until the programs are built.
const it = testsUnless(why);

describe('the window against the stand-in site', () => {
  const suite = serveSuite({ skip: why, app: true });

  it('starts in each language and switches from the language menu', async () => {
    const { app } = suite;
    const { page, problems } = await suite.openBrowser();
    for (const lang of LANGS) {
      const T = await catalogue(lang);
      await openApp(page, app, lang);
      await page.waitForSelector('#login-form');
      assert.equal(await page.getAttribute('html', 'lang'), DOC_LANG[lang]);
      assert.equal(await page.title(), T('app.titleWithSection', { section: T('auth.title.login') }));
      assert.equal(await visibleText(page, '.auth-title'), T('login.heading'));
      assert.equal(await page.textContent('.skip-link'), T('app.skipToMain'));
      assert.equal(await page.getAttribute('#lang-menu', 'aria-label'), T('header.language'));
      assert.equal(await page.getAttribute('#account-menu', 'aria-label'), T('header.account'));
      assert.equal((await visibleText(page, '.fixture-banner')).trim(), T('app.fixtureBanner'));
      // Product names stay on one line, whatever the language breaks at.
      assert.equal(await page.textContent('.auth-lead'), T('login.lead'));
      assert.match(await page.textContent('.auth-lead'), /Cherry\u00a0Studio/);
      await checkAccessibility(page, `sign-in (${lang})`);
    }

    // Russian now; choose English from the menu.
    await page.click('.lang-btn');
    const english = page.locator('#lang-menu [data-locale="en"]');
    await english.waitFor();
    assert.equal(await page.getAttribute('#lang-menu [data-locale="ru"]', 'aria-checked'), 'true');
    await checkAccessibility(page, 'language menu');
    await english.click();
    const En = await catalogue('en');
    await page.waitForFunction((text) => document.querySelector('.auth-title')?.textContent === text, En('login.heading'));
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.getAttribute('.lang-btn', 'aria-expanded'), 'false');

    // The choice is remembered without the address asking for it.
    await page.goto(`${app.origin}/`);
    await page.waitForSelector('#login-form');
    assert.equal(await visibleText(page, '.auth-title'), En('login.heading'));
    assert.deepEqual(problems, []);
  });

  it('a wrong password keeps the e-mail and clears the password; the right one signs in; sign-out returns', async () => {
    const { app } = suite;
    const { page, problems } = await suite.openBrowser();
    const T = await catalogue('en');
    await openApp(page, app, 'en');
    await page.waitForSelector('#login-form');

    // Nothing typed: both fields say what is missing, nothing is sent.
    await page.click('#login-submit');
    assert.equal(await visibleText(page, '#login-email-error'), T('login.errEmailRequired'));
    assert.equal(await visibleText(page, '#login-password-error'), T('login.errPasswordRequired'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-email');
    await checkAccessibility(page, 'sign-in with field errors');
    // The sign-up form's e-mail rule holds here too.
    await page.fill('#login-email', 'name@host');
    await page.fill('#login-password', 'x');
    await page.click('#login-submit');
    assert.equal(await visibleText(page, '#login-email-error'), T('login.errEmailInvalid'));

    const cardTop = () => page.evaluate(() => document.querySelector('.auth-card').getBoundingClientRect().top);
    const submitTop = () => page.evaluate(() => document.getElementById('login-submit').getBoundingClientRect().top);
    await checkLayout(page, 'sign-in with field errors');
    await page.fill('#login-email', DEMO.email);
    await page.fill('#login-password', 'not-the-password');
    const topBefore = await cardTop();
    const submitBefore = await submitTop();
    await page.click('#login-submit');
    const problem = page.locator('#login-form .problem');
    await problem.waitFor();
    assert.equal((await problem.innerText()).trim(), T('err.invalid_credentials'));
    assert.equal(await page.inputValue('#login-email'), DEMO.email);
    assert.equal(await page.inputValue('#login-password'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-password');
    assert.equal(await page.isEnabled('#login-submit'), true);
    // Neither the card nor its form moves when the problem appears in it.
    assert.equal(await cardTop(), topBefore);
    assert.equal(await submitTop(), submitBefore);
    await checkAccessibility(page, 'sign-in with a problem');
    await checkLayout(page, 'sign-in with a problem');

    // A new language: the typed password stays, the problem is said again in Russian.
    await page.fill('#login-password', 'typed-but-not-sent');
    await switchLanguage(page, 'ru');
    const Ru = await catalogue('ru');
    assert.equal(await page.inputValue('#login-password'), 'typed-but-not-sent');
    assert.equal(await page.inputValue('#login-email'), DEMO.email);
    assert.equal((await problem.innerText()).trim(), Ru('err.invalid_credentials'));
    await shot(page, 'signin-problem-ru');
    await switchLanguage(page, 'en');

    await page.fill('#login-password', DEMO.password);
    await page.click('#login-submit');
    await page.waitForSelector('.bar .tabs');
    assert.equal(await page.getAttribute('.tab.is-current', 'data-nav'), 'connect');
    assert.equal(await page.title(), T('app.titleWithSection', { section: T('nav.connect') }));
    assert.equal((await visibleText(page, '.bar .avatar')).trim(), 'D');
    await checkAccessibility(page, 'connect');

    // The refresh button says what it found, on screen.
    await page.click('.bar [data-action="refresh"]');
    const toast = page.locator('#toast');
    await toast.waitFor({ state: 'visible' });
    const found = (await toast.innerText()).trim();
    assert.ok(found === T('header.noMagpie') || found.startsWith(T('header.detected', { apps: '' }).trim()), found);

    // Tabs lead to the other pages; the account menu shows who is signed in.
    for (const nav of ['usage', 'wallet']) {
      await page.click(`.tab[data-nav="${nav}"]`);
      await page.waitForSelector(`.tab.is-current[data-nav="${nav}"]`);
      assert.equal(await page.title(), T('app.titleWithSection', { section: T(`nav.${nav}`) }));
      await checkAccessibility(page, nav);
    }
    await page.click('.bar .avatar');
    await page.locator('#account-menu .menu-user').waitFor();
    assert.equal(await visibleText(page, '#account-menu .menu-user'), DEMO.email);
    // The popover's toggle event, which marks the button, comes a task after it opens.
    await page.waitForSelector('.bar .avatar[aria-expanded="true"]', { timeout: 5000 });
    await checkAccessibility(page, 'account menu');
    await page.click('#account-menu [data-action="logout"]');
    await page.waitForSelector('#login-form');
    assert.equal(await page.isVisible('#login-form .problem'), false);
    assert.equal(await page.inputValue('#login-email'), DEMO.email);
    assert.equal(await page.inputValue('#login-password'), '');
    assert.deepEqual(problems, []);
  });

  it('sign-in failures say what happened and what to do, in the page language', async () => {
    const { site, app } = suite;
    const { page } = await suite.openBrowser();
    const T = await catalogue('en');
    await openApp(page, app, 'en');
    await page.waitForSelector('#login-form');
    const problem = page.locator('#login-form .problem');

    // The site answered with something that is no use: said in English, never in Chinese.
    await site.control('POST', '/__control/faults', { route: '/api/v1/auth/login', kind: 'html', count: 1 });
    await signIn(page, DEMO);
    await problem.waitFor();
    assert.equal((await problem.innerText()).trim(), T('err.siteUnusable'));

    // The site took the request and never answered: not "may have taken effect".
    await site.control('POST', '/__control/faults', { route: '/api/v1/auth/login', kind: 'close', count: 1 });
    await signIn(page, DEMO);
    await page.waitForFunction((text) => document.querySelector('#login-form .problem')?.innerText.trim() === text, T('login.errNoAnswer'));

    // A program text that came in Chinese is told in English.
    await signIn(page, TWO_FACTOR);
    await page.waitForFunction((text) => document.querySelector('#login-form .problem')?.innerText.trim() === text, T('err.twoFactor'));

    // A sign-in that hangs can be given up, keeping what was typed.
    await site.control('POST', '/__control/faults', { route: '/api/v1/auth/login', kind: 'delay', delay_ms: 3000, count: 1 });
    await signIn(page, DEMO);
    const cancel = page.locator('#login-cancel');
    await cancel.waitFor();
    assert.equal(await page.isDisabled('#login-submit'), true);
    assert.equal(await page.getAttribute('#login-submit', 'aria-busy'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-cancel');
    await checkAccessibility(page, 'sign-in being sent');
    await shot(page, 'signin-sending-en');
    await cancel.click();
    await page.waitForSelector('#login-cancel', { state: 'detached' });
    assert.equal(await page.isEnabled('#login-submit'), true);
    assert.equal(await visibleText(page, '#login-submit'), T('login.submit'));
    assert.equal(await page.inputValue('#login-email'), DEMO.email);
    assert.equal(await page.inputValue('#login-password'), DEMO.password);
    assert.equal(await problem.isVisible(), false);
    // Whatever the site did with the request it got, the window ends up either
    // signed in or on an untroubled sign-in form; and signing in works afterwards.
    await page.waitForFunction(() => document.querySelector('.bar .tabs') || !document.querySelector('#login-form [aria-busy]'));
    if (!(await page.isVisible('.bar .tabs'))) {
      await page.click('#login-submit');
      await page.waitForSelector('.bar .tabs', { timeout: 15000 });
    }
  });

  it('a snapshot that fails keeps the window signed in and offers to try again', async () => {
    const { site, app } = suite;
    const { page } = await suite.openBrowser();
    const T = await catalogue('en');
    await openApp(page, app, 'en');
    await page.waitForSelector('#login-form');
    await signIn(page, DEMO, '.bar .tabs');
    const groups = await page.locator('.group-row').count();
    assert.ok(groups > 0);
    // Multipliers are written the page language's way.
    await switchLanguage(page, 'ru');
    // (in a row's words, or in its saving tag's working when it has one)
    const rateTexts = [
      ...(await page.locator('.group-row .who').allInnerTexts()),
      ...(await page.locator('.group-row .saving-tag').evaluateAll((tags) => tags.map((tag) => tag.title))),
    ];
    assert.ok(rateTexts.some((text) => /\d,\d+×/.test(text)), rateTexts.join('\n'));
    await switchLanguage(page, 'en');

    // The site stops answering: the page keeps its groups and says what happened.
    const fault = await site.control('POST', '/__control/faults', { route: '*', kind: 'close' });
    await page.click('.bar [data-action="refresh"]');
    const notice = page.locator('.notice-err');
    await notice.waitFor();
    assert.equal(await page.isVisible('.bar .tabs'), true);
    assert.equal(await page.locator('.group-row').count(), groups);
    assert.equal(await page.isVisible('.fixture-banner'), true);
    assert.doesNotMatch(await notice.innerText(), /[\u4e00-\u9fff]/, 'no Chinese in an English window');
    await checkAccessibility(page, 'connect with a problem');
    await shot(page, 'connect-problem-en');

    await site.control('DELETE', `/__control/faults/${fault.id}`);
    await notice.locator('[data-action="refresh"]').click();
    await page.waitForSelector('.notice-err', { state: 'detached' });
    assert.equal(await page.locator('.group-row').count(), groups);
    assert.equal(await page.title(), T('app.titleWithSection', { section: T('nav.connect') }));
  });

  it('signs up with an e-mailed code, checking a promotion code while typing', async () => {
    const { site, app } = suite;
    const { page } = await suite.openBrowser();
    const T = await catalogue('zh');
    const email = 'newcomer@velloran.test';
    await openApp(page, app, 'zh');
    await page.click('[data-action="auth-register"]');
    await page.waitForSelector('#register-form');
    assert.equal(await visibleText(page, '.auth-title'), T('auth.title.register'));
    await checkAccessibility(page, 'sign-up');
    await checkLayout(page, 'sign-up');

    await page.fill('#reg-email', email);
    await page.fill('#reg-password', 'short');
    await page.fill('#reg-confirm', 'short');
    await page.click('#register-submit');
    assert.equal(await visibleText(page, '#reg-password-error'), T('login.errPasswordShort'));
    await checkAccessibility(page, 'sign-up with a field error');
    await checkLayout(page, 'sign-up with a field error');

    await page.fill('#reg-password', 'newcomer-pass');
    await page.fill('#reg-confirm', 'newcomer-pass');

    // An unknown promotion code is checked half a second after typing stops.
    await page.click('[data-action="auth-promo"]');
    await page.locator('#reg-promo').pressSequentially('NO-SUCH-CODE');
    const promoError = page.locator('#reg-promo-error');
    await promoError.waitFor();
    assert.notEqual((await promoError.innerText()).trim(), '');
    await page.fill('#reg-promo', '');
    assert.equal(await promoError.isVisible(), false);

    await page.click('#register-submit');
    await page.waitForSelector('#verify-form');
    assert.equal(await visibleText(page, '.auth-lead'), T('login.verifyLead', { email }));
    assert.equal(await page.isDisabled('#resend'), true);
    assert.match(await visibleText(page, '#resend'), /\d/);
    await checkAccessibility(page, 'verification');
    await checkLayout(page, 'verification');

    // Letters are dropped while typing; fewer than six digits are refused.
    await page.locator('#verify-code').pressSequentially('1a2b');
    assert.equal(await page.inputValue('#verify-code'), '12');
    await page.click('#verify-submit');
    assert.equal(await visibleText(page, '#verify-code-error'), T('login.errCodeSixDigits'));

    // A wrong code while another cannot be asked for yet: no advice to ask for one.
    const code = await site.verifyCode(email);
    const wrong = code === '000000' ? '111111' : '000000';
    await page.fill('#verify-code', wrong);
    await page.click('#verify-submit');
    const problem = page.locator('#verify-form .problem');
    await problem.waitFor();
    assert.equal((await problem.innerText()).trim(), T('login.codeWrongWait'));
    assert.equal(await page.inputValue('#verify-code'), wrong);
    await checkAccessibility(page, 'verification with a problem');
    await shot(page, 'verify-problem-zh');

    await page.fill('#verify-code', code);
    await page.click('#verify-submit');
    await page.waitForSelector('.bar .tabs');
    await page.locator('#toast').filter({ hasText: T('login.registeredDone') }).waitFor();
    assert.equal((await visibleText(page, '.bar .avatar')).trim(), 'N');
  });

  it('recovers a password from a pasted reset link', async () => {
    const { site, app } = suite;
    const { page } = await suite.openBrowser();
    const T = await catalogue('ru');
    const fresh = 'brand-new-pass';
    await openApp(page, app, 'ru');
    await page.click('[data-action="auth-forgot"]');
    await page.waitForSelector('#forgot-form');
    await page.click('#forgot-submit');
    assert.equal(await visibleText(page, '#forgot-email-error'), T('login.errEmailRequired'));
    await checkAccessibility(page, 'recovery with a field error');
    await checkLayout(page, 'recovery with a field error');
    await page.fill('#forgot-email', DEMO.email);
    await page.click('#forgot-submit');
    await page.waitForSelector('#reset-form');
    assert.equal(await visibleText(page, '.auth-lead'), T('login.sentLead', { email: DEMO.email }));
    await checkAccessibility(page, 'reset');
    await checkLayout(page, 'reset');

    const link = await site.resetLink(DEMO.email);
    const cut = new URL(link);
    cut.searchParams.delete('token');
    await page.fill('#reset-link', cut.toString());
    await page.fill('#reset-password', fresh);
    await page.fill('#reset-confirm', fresh);
    await page.click('#reset-submit');
    const linkError = page.locator('#reset-link-error');
    await linkError.waitFor();
    assert.equal((await linkError.innerText()).trim(), T('err.invalid_link'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'reset-link');
    // The passwords survive the failed attempt.
    assert.equal(await page.inputValue('#reset-password'), fresh);
    // The error under the field follows a change of language.
    await switchLanguage(page, 'en');
    const En = await catalogue('en');
    assert.equal((await linkError.innerText()).trim(), En('err.invalid_link'));
    assert.equal(await page.inputValue('#reset-password'), fresh);

    await page.fill('#reset-link', link);
    await page.click('#reset-submit');
    await page.waitForSelector('.bar .tabs');
    await page.locator('#toast').filter({ hasText: En('login.resetDone') }).waitFor();

    await signOut(page);
    await signIn(page, DEMO);
    await page.locator('#login-form .problem').waitFor();
    await page.fill('#login-password', fresh);
    await page.click('#login-submit');
    await page.waitForSelector('.bar .tabs');
  });

  it('a page that cannot read the snapshot says so and offers to try again, never the sign-in form', async () => {
    const { app } = suite;
    const { page } = await suite.openBrowser();
    const T = await catalogue('en');
    // No launch address: no token to trade, so no secret.
    await page.goto(`${app.origin}/?lang=en`);
    await page.waitForSelector('.start-problem');
    assert.equal(await page.isVisible('#login-form'), false);
    assert.equal(await visibleText(page, '.start-problem .problem-text'), T('base.backendHttpError', { status: 403 }));
    assert.equal(await page.title(), T('app.titleWithSection', { section: T('app.startProblemTitle') }));
    await checkAccessibility(page, 'start problem');
    await shot(page, 'start-problem-en');
    await page.click('.start-problem [data-action="refresh"]');
    await page.waitForSelector('.start-problem .problem-text');
  });

  it('looks right at 660 x 600 and 560 x 420, light and dark', async () => {
    const { app } = suite;
    const { page } = await suite.openBrowser();
    const look = async (name) => {
      for (const [w, h] of WINDOW_SIZES) {
        await page.setViewportSize({ width: w, height: h });
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme });
          // Colours that change with the theme fade over a moment.
          await settle(page);
          await shot(page, `${name}-${w}x${h}-${scheme}`);
          assert.deepEqual(await page.evaluate(layoutProblems), [], `${name} at ${w}x${h} ${scheme}`);
        }
      }
    };
    for (const lang of ['zh', 'ru', 'en']) {
      await openApp(page, app, lang);
      await page.waitForSelector('#login-form');
      await look(`signin-${lang}`);
      // The other sign-in views, with their field errors showing.
      await page.click('[data-action="auth-register"]');
      await page.waitForSelector('#register-form');
      await page.click('#register-submit');
      await look(`signup-${lang}`);
      await page.click('#register-form ~ .auth-foot [data-action="auth-login"]');
      await page.waitForSelector('#login-form');
      await page.click('[data-action="auth-forgot"]');
      await page.waitForSelector('#forgot-form');
      await page.click('#forgot-submit');
      await look(`forgot-${lang}`);
      await page.click('#forgot-form ~ .auth-foot [data-action="auth-login"]');
      await page.waitForSelector('#login-form');
    }
    await signIn(page, DEMO, '.bar .tabs');
    for (const lang of ['zh', 'ru', 'en']) {
      await page.goto(`${app.origin}/?lang=${lang}`);
      await page.waitForSelector('.bar .tabs');
      await look(`connect-${lang}`);
    }
    await page.click('.bar .avatar');
    await page.locator('#account-menu .menu-item').first().waitFor();
    await shot(page, 'account-menu-en-560x420-dark');
  });
});
