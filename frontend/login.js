// Everything the window shows while signed out: sign-in, sign-up with e-mail
// verification and promotion or invitation codes, and recovery by pasting the
// e-mailed reset link. Typed values live in `auth` so a failed request or a
// language switch never loses them (the sign-in password excepted).
import { state, call, esc, icon, mark, open, say, showToast, wag, workDone } from './base.js';
import { t, fmtList, localizeCodeCheck, localizeSignupNotice } from './i18n.js';
import { refresh, render } from './app.js';

export const auth = {
  view: 'login', // login | register | verify | forgot | sent
  options: null,
  optionsAt: 0,
  optionsError: '',
  email: '',
  remember: true,
  form: {},
  checks: {},
  promoOpen: false,
  until: 0,
  sentTo: '',
  busy: false,
  notice: null,
};

// The message under the current form and its code (for the follow-up button).
let problem = null;

const OPTIONS_FRESH_MS = 5 * 60 * 1000;
const CHECK_DELAY_MS = 500;
const WAITING_CARD_MS = 200;
const DEFAULT_COUNTDOWN = 60;
const RESET_LINK_SHAPE = 'https://…/reset-password?email=…&token=…';

// ---------------------------------------------------------------------------
// Pure checks

const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const emailShape = (value) => EMAIL_SHAPE.test(String(value ?? '').trim());

function entryOf(raw) {
  const e = String(raw ?? '').trim().toLowerCase();
  if (e.startsWith('*.')) return { wild: true, domain: e.slice(2) };
  return { wild: false, domain: e.startsWith('@') ? e.slice(1) : e };
}

// Whether the site takes this address: an empty list takes any; "*.x" takes x and
// its subdomains; "@x" or "x" takes exactly x.
export function domainAllowed(email, suffixes) {
  if (!Array.isArray(suffixes) || suffixes.length === 0) return true;
  const at = String(email).indexOf('@');
  const domain = String(email).slice(at + 1).trim().toLowerCase();
  return suffixes.some((raw) => {
    const { wild, domain: d } = entryOf(raw);
    if (!d) return false;
    return wild ? domain === d || domain.endsWith(`.${d}`) : domain === d;
  });
}

// The allowed domains split into those that can be picked as they are and the
// wildcard ones that can only be described.
export function suffixChoice(suffixes) {
  const exact = [];
  const wild = [];
  for (const raw of suffixes || []) {
    const e = entryOf(raw);
    if (!e.domain) continue;
    (e.wild ? wild : exact).push(e.domain);
  }
  return { exact, wild };
}

export function withDomain(email, domain) {
  const s = String(email ?? '').trim();
  const at = s.indexOf('@');
  return `${at >= 0 ? s.slice(0, at) : s}@${domain}`;
}

// How an allowed-domain entry reads in the e-mail hint.
export function suffixHintItem(raw) {
  const s = String(raw ?? '').trim();
  if (s.startsWith('*.')) return t('login.suffixWildcard', { domain: s.slice(2) });
  return s.startsWith('@') ? s : `@${s}`;
}

export const digitsOnly = (value) => String(value ?? '').replace(/\D+/g, '').slice(0, 6);

// Seconds until another code may be asked for (0 when it may).
export const secondsLeft = (until, now) => Math.max(0, Math.ceil((until - now) / 1000));

export function countdownUntil(answer, now) {
  const n = Number(answer?.countdown);
  const secs = Number.isFinite(n) && n > 0 ? n : DEFAULT_COUNTDOWN;
  return now + secs * 1000;
}

// Field checks of the sign-up and reset forms, in field order: [field, key].
export function passwordProblems(password, confirm) {
  const out = [];
  if (!password) out.push(['password', 'login.errPasswordNew']);
  else if (Array.from(password).length < 6) out.push(['password', 'login.errPasswordShort']);
  if (password !== confirm) out.push(['confirm', 'login.errPasswordMismatch']);
  return out;
}

export function emailProblem(email) {
  const e = String(email ?? '').trim();
  if (!e) return 'login.errEmailRequired';
  if (!emailShape(e)) return 'login.errEmailInvalid';
  return '';
}

// ---------------------------------------------------------------------------
// Views

const recoveryView = () => auth.view === 'forgot' || auth.view === 'sent';

export const authTitle = () => `auth.title.${auth.view}`;

const optionsFresh = () => !!auth.options && Date.now() - auth.optionsAt < OPTIONS_FRESH_MS;

function field({ id, name, label, type = 'text', value = '', autocomplete = '', hint = '', extra = '', focus = false, after = '', wrapClass = '' }) {
  const described = [hint ? `${id}-hint` : '', `${id}-error`].filter(Boolean).join(' ');
  const input =
    `<input id="${id}" name="${name}" type="${type}" value="${esc(value)}"` +
    `${autocomplete ? ` autocomplete="${autocomplete}"` : ''} aria-describedby="${described}"` +
    `${focus ? ' data-autofocus' : ''} spellcheck="false" ${extra}>`;
  const control =
    type === 'password'
      ? `<div class="pw">${input}<button type="button" class="pw-toggle" data-action="password" aria-pressed="false" ` +
        `aria-label="${esc(t('login.showPassword'))}" title="${esc(t('login.showPassword'))}">${icon('eye')}</button></div>`
      : input;
  return (
    `<div class="field${wrapClass ? ` ${wrapClass}` : ''}" data-field="${name}"><label for="${id}">${esc(label)}</label>${control}` +
    `${hint ? `<p class="field-hint" id="${id}-hint">${hint}</p>` : ''}` +
    `<p class="field-error" id="${id}-error" hidden></p>${after}</div>`
  );
}

function noticeLine() {
  const n = auth.notice;
  if (!n || !n.text) return '';
  return `<div class="auth-notice tone-${esc(n.tone || 'info')}" role="status">${icon('info', 14)}<span>${esc(n.text)}</span></div>`;
}

function problemFollowUp(code) {
  if (code === 'website_required') {
    const key = recoveryView() ? 'login.websiteActionReset' : 'login.websiteActionRegister';
    return `<button type="button" class="btn btn-small" data-action="auth-website">${esc(t(key))}${icon('external', 12)}</button>`;
  }
  if (code === 'email_exists' || code === 'register_uncertain') {
    return `<button type="button" class="btn btn-small" data-action="auth-login">${esc(t('login.goLogin'))}</button>`;
  }
  if (code === 'invalid_reset_token') {
    return `<button type="button" class="btn btn-small" data-action="auth-forgot">${esc(t('login.retryForgot'))}</button>`;
  }
  return '';
}

function problemLine(text, code = '') {
  const body = text
    ? `${icon('info', 14)}<span class="problem-text">${esc(text)}</span>${problemFollowUp(code)}`
    : '';
  return `<div class="problem" role="alert"${text ? '' : ' hidden'}>${body}</div>`;
}

function submitButton(label, id) {
  return `<button type="submit" class="btn btn-primary btn-block" id="${id}"><span class="btn-label">${esc(label)}</span></button>`;
}

function linkButton(action, label) {
  return `<button type="button" class="link" data-action="${action}">${esc(label)}</button>`;
}

function signInView() {
  const known = !!auth.email;
  const loginError = state.loginError || (!state.snap && state.problem) || '';
  const registerClosed = auth.options && auth.options.register === 'closed';
  return (
    `<h1 class="auth-title">${esc(t('login.heading'))}</h1>` +
    `<p class="auth-lead">${esc(t('login.lead'))}</p>` +
    noticeLine() +
    `<form id="login-form" class="form" novalidate>` +
    field({ id: 'login-email', name: 'email', type: 'email', label: t('login.emailLabel'), value: auth.email, autocomplete: 'username', focus: !known }) +
    field({ id: 'login-password', name: 'password', type: 'password', label: t('login.passwordLabel'), autocomplete: 'current-password', focus: known }) +
    `<div class="form-row"><label class="check"><input type="checkbox" id="login-remember" name="remember"${
      auth.remember ? ' checked' : ''
    }><span>${esc(t('login.remember'))}</span></label>${linkButton('auth-forgot', t('login.forgot'))}</div>` +
    problemLine(loginError) +
    submitButton(state.signingIn ? t('login.submitting') : t('login.submit'), 'login-submit') +
    `</form>` +
    (registerClosed
      ? ''
      : `<p class="auth-foot"><span>${esc(t('login.noAccount'))}</span>${linkButton('auth-register', t('login.registerLink'))}</p>`)
  );
}

function gateCard(kind) {
  const o = auth.options;
  const reg = kind === 'register';
  const heading = t(reg ? 'login.gateRegisterTitle' : 'login.gateForgotTitle');
  const back = `<p class="auth-foot">${linkButton('auth-login', t('login.backToLogin'))}</p>`;
  const websiteBtn = (key) =>
    `<button type="button" class="btn btn-primary btn-block" data-action="auth-website">${esc(t(key))}${icon('external', 13)}</button>`;
  if (!o) {
    if (auth.optionsError) {
      return (
        `<h1 class="auth-title">${esc(heading)}</h1>` +
        `<div class="problem" role="alert">${icon('info', 14)}<span class="problem-text">${esc(auth.optionsError)}</span></div>` +
        `<div class="gate-actions"><button type="button" class="btn btn-primary btn-block" data-action="auth-retry" data-autofocus>${icon('redo', 13)}${esc(
          t('common.retry'),
        )}</button>` +
        `<button type="button" class="btn btn-block" data-action="auth-website">${esc(
          t(reg ? 'login.websiteActionRegister' : 'login.websiteActionReset'),
        )}${icon('external', 13)}</button></div>` +
        back
      );
    }
    return (
      `<h1 class="auth-title">${esc(heading)}</h1>` +
      `<p class="gate-loading" role="status">${icon('spinner')}<span>${esc(
        t(reg ? 'login.gateLoadingRegister' : 'login.gateLoadingReset'),
      )}</span></p>` +
      back
    );
  }
  const mode = reg ? o.register : o.reset;
  if (mode === 'closed') {
    if (reg) {
      return (
        `<h1 class="auth-title">${esc(t('login.gateClosedRegisterTitle'))}</h1>` +
        `<p class="auth-lead">${esc(t('login.gateClosedRegisterLead'))}</p>` +
        `<div class="gate-actions"><button type="button" class="btn btn-primary btn-block" data-action="auth-login" data-autofocus>${esc(
          t('login.goLogin'),
        )}</button></div>`
      );
    }
    const contact = String(o.contact || '').trim();
    const lead = contact ? t('login.gateClosedResetLeadContact', { contact }) : t('login.gateClosedResetLead');
    return (
      `<h1 class="auth-title">${esc(t('login.gateClosedResetTitle'))}</h1>` +
      `<p class="auth-lead">${esc(lead)}</p>` +
      `<div class="gate-actions"><button type="button" class="btn btn-primary btn-block" data-action="auth-login" data-autofocus>${esc(
        t('login.backToLogin'),
      )}</button></div>`
    );
  }
  if (mode === 'website') {
    const why = reg
      ? o.website === 'agreement'
        ? 'login.gateWebsiteWhyAgreement'
        : 'login.gateWebsiteWhyCaptchaRegister'
      : 'login.gateWebsiteWhyCaptchaReset';
    return (
      `<h1 class="auth-title">${esc(heading)}</h1>` +
      `<p class="auth-lead">${esc(t(why))}</p>` +
      `<p class="gate-after">${esc(t(reg ? 'login.gateWebsiteAfterRegister' : 'login.gateWebsiteAfterReset'))}</p>` +
      `<div class="gate-actions">${websiteBtn(reg ? 'login.gateOpenRegister' : 'login.gateOpenReset')}</div>` +
      back
    );
  }
  return '';
}

function codeState(name) {
  const c = auth.checks[name];
  if (c && c.pending) return `${icon('spinner', 12)}<span>${esc(t('login.checkingCode'))}</span>`;
  if (c && c.valid) return `${icon('check', 12)}<span>${esc(c.message)}</span>`;
  if ((!c || c.scheduled) && name === 'invitation_code') return esc(t('login.inviteHint'));
  return '';
}

function codeStateClass(name) {
  const c = auth.checks[name];
  return c && c.valid && !c.pending ? ' is-valid' : '';
}

function codeField(name, id, labelKey) {
  return (
    `<div class="field" data-field="${name}"><label for="${id}">${esc(t(labelKey))}</label>` +
    `<input id="${id}" name="${name}" type="text" value="${esc(auth.form[name] || '')}" autocomplete="off" spellcheck="false" ` +
    `aria-describedby="${id}-state ${id}-error">` +
    `<p class="field-hint code-state${codeStateClass(name)}" id="${id}-state" aria-live="polite">${codeState(name)}</p>` +
    `<p class="field-error" id="${id}-error" hidden></p></div>`
  );
}

function suffixHint(o) {
  const list = Array.isArray(o.suffixes) ? o.suffixes.filter((s) => String(s).trim()) : [];
  if (!list.length) return '';
  const items = fmtList(list.map(suffixHintItem));
  return esc(t('login.suffixHint', { list: items }));
}

function registerView() {
  const g = gateCard('register');
  if (g) return g;
  const o = auth.options;
  const f = auth.form;
  const showPromo = o.promo_code && (auth.promoOpen || !!f.promo_code);
  return (
    `<h1 class="auth-title">${esc(t('auth.title.register'))}</h1>` +
    `<p class="auth-lead">${esc(t(o.email_verify ? 'login.registerLeadVerify' : 'login.registerLeadDirect'))}</p>` +
    `<form id="register-form" class="form" novalidate>` +
    field({
      id: 'reg-email',
      name: 'email',
      type: 'email',
      label: t('login.emailLabel'),
      value: auth.email,
      autocomplete: 'email',
      hint: suffixHint(o),
      focus: true,
      after: '<div class="suffix-choice" id="reg-suffix" hidden></div>',
    }) +
    field({ id: 'reg-password', name: 'password', type: 'password', label: t('login.passwordLabel'), value: f.password || '', autocomplete: 'new-password', hint: esc(t('login.passwordHint')) }) +
    field({ id: 'reg-confirm', name: 'confirm', type: 'password', label: t('login.confirmPasswordLabel'), value: f.confirm || '', autocomplete: 'new-password' }) +
    (o.invitation_code ? codeField('invitation_code', 'reg-invite', 'login.inviteLabel') : '') +
    (o.promo_code
      ? showPromo
        ? codeField('promo_code', 'reg-promo', 'login.promoLabel')
        : `<div class="field-link">${icon('gift', 13)}${linkButton('auth-promo', t('login.hasPromo'))}</div>`
      : '') +
    problemLine(problem?.form === 'register-form' ? problem.text : '', problem?.code) +
    submitButton(t(o.email_verify ? 'login.sendCode' : 'login.registerSubmit'), 'register-submit') +
    `</form>` +
    `<p class="auth-foot">${linkButton('auth-login', t('login.hasAccount'))}</p>`
  );
}

function verifyView() {
  const left = secondsLeft(auth.until, Date.now());
  return (
    `<h1 class="auth-title">${esc(t('login.verifyHeading'))}</h1>` +
    `<p class="auth-lead">${esc(t('login.verifyLead', { email: auth.email }))}</p>` +
    `<form id="verify-form" class="form" novalidate>` +
    field({
      id: 'verify-code',
      name: 'verify_code',
      label: t('login.codeLabel'),
      autocomplete: 'one-time-code',
      hint: esc(t('login.codeHint')),
      focus: true,
      extra: 'inputmode="numeric" maxlength="6" pattern="[0-9]*"',
      wrapClass: 'field-code',
    }) +
    problemLine(problem?.form === 'verify-form' ? problem.text : '', problem?.code) +
    submitButton(t('login.finishRegister'), 'verify-submit') +
    `<div class="form-row form-row-center"><button type="button" class="btn btn-quiet btn-small" id="resend" data-action="auth-resend"${
      left > 0 ? ' disabled' : ''
    }>${esc(left > 0 ? t('login.resendWait', { n: left }) : t('login.resendNow'))}</button></div>` +
    `</form>` +
    `<p class="auth-foot">${linkButton('auth-register', t('login.changeEmail'))}</p>`
  );
}

function forgotView() {
  const g = gateCard('reset');
  if (g) return g;
  return (
    `<h1 class="auth-title">${esc(t('auth.title.forgot'))}</h1>` +
    `<p class="auth-lead">${esc(t('login.forgotLead'))}</p>` +
    `<form id="forgot-form" class="form" novalidate>` +
    field({ id: 'forgot-email', name: 'email', type: 'email', label: t('login.emailLabel'), value: auth.email, autocomplete: 'email', focus: true }) +
    problemLine(problem?.form === 'forgot-form' ? problem.text : '', problem?.code) +
    submitButton(t('login.sendReset'), 'forgot-submit') +
    `</form>` +
    `<p class="auth-foot">${linkButton('auth-login', t('login.backToLogin'))}</p>`
  );
}

function sentView() {
  const f = auth.form;
  return (
    `<h1 class="auth-title">${esc(t('login.sentHeading'))}</h1>` +
    `<p class="auth-lead">${esc(t('login.sentLead', { email: auth.sentTo }))}</p>` +
    `<ul class="tips">${['login.sentTip1', 'login.sentTip2', 'login.sentTip3']
      .map((k) => `<li>${esc(t(k))}</li>`)
      .join('')}</ul>` +
    `<form id="reset-form" class="form" novalidate>` +
    `<input class="visually-hidden" type="text" name="username" autocomplete="username" value="${esc(auth.sentTo)}" tabindex="-1" aria-hidden="true">` +
    field({
      id: 'reset-link',
      name: 'link',
      type: 'url',
      label: t('login.resetLinkLabel'),
      value: f.link || '',
      autocomplete: 'off',
      focus: true,
      extra: `placeholder="${esc(RESET_LINK_SHAPE)}"`,
    }) +
    field({ id: 'reset-password', name: 'password', type: 'password', label: t('login.newPasswordLabel'), value: f.password || '', autocomplete: 'new-password', hint: esc(t('login.passwordHint')) }) +
    field({ id: 'reset-confirm', name: 'confirm', type: 'password', label: t('login.confirmNewPasswordLabel'), value: f.confirm || '', autocomplete: 'new-password' }) +
    problemLine(problem?.form === 'reset-form' ? problem.text : '', problem?.code) +
    submitButton(t('login.resetSubmit'), 'reset-submit') +
    `</form>` +
    `<p class="auth-foot auth-foot-split">${linkButton('auth-forgot', t('login.changeEmailOrResend'))}${linkButton(
      'auth-login',
      t('login.backToLogin'),
    )}</p>`
  );
}

const VIEWS = { login: signInView, register: registerView, verify: verifyView, forgot: forgotView, sent: sentView };

export function loginView() {
  const body = (VIEWS[auth.view] || signInView)();
  return `<div class="auth"><section class="card auth-card auth-${esc(auth.view)}">` + `<div class="auth-mark">${mark(false)}</div>${body}</section></div>`;
}

// ---------------------------------------------------------------------------
// Field errors and the problem line (updated in place, so typing is not lost)

function fieldEl(name, form) {
  const scope = form || document.querySelector('#window .auth-card form') || document;
  return scope.querySelector(`[name="${name}"]`);
}

function errorLineOf(input) {
  return input ? document.getElementById(`${input.id}-error`) : null;
}

export function setFieldError(input, message) {
  if (!input) return;
  const line = errorLineOf(input);
  input.setAttribute('aria-invalid', 'true');
  input.closest('.field')?.classList.add('is-invalid');
  if (line) {
    line.textContent = message || '';
    line.hidden = !message;
  }
}

export function clearFieldError(input) {
  if (!input) return;
  const line = errorLineOf(input);
  input.removeAttribute('aria-invalid');
  input.closest('.field')?.classList.remove('is-invalid');
  if (line) {
    line.textContent = '';
    line.hidden = true;
  }
}

function showProblem(form, text, code = '') {
  problem = { form: form?.id || '', text, code };
  const line = form?.querySelector('.problem');
  if (!line) {
    render(false);
    return;
  }
  line.innerHTML = `${icon('info', 14)}<span class="problem-text">${esc(text)}</span>${problemFollowUp(code)}`;
  line.hidden = false;
}

function clearProblem(form) {
  problem = null;
  const line = form?.querySelector('.problem');
  if (line) {
    line.hidden = true;
    line.textContent = '';
  }
}

// ---------------------------------------------------------------------------
// Busy forms

function setBusy(form, label) {
  auth.busy = true;
  state.signingIn = true;
  const btn = form?.querySelector('button[type="submit"]');
  if (btn) {
    btn.disabled = true;
    btn.setAttribute('aria-busy', 'true');
    btn.dataset.label = btn.querySelector('.btn-label')?.textContent || '';
    btn.innerHTML = `${icon('spinner', 13)}<span class="btn-label">${esc(label)}</span>`;
  }
  wag();
}

function unbusy(form) {
  auth.busy = false;
  state.signingIn = false;
  const btn = form?.querySelector('button[type="submit"]');
  if (btn && btn.isConnected) {
    btn.disabled = false;
    btn.removeAttribute('aria-busy');
    btn.innerHTML = `<span class="btn-label">${esc(btn.dataset.label || '')}</span>`;
  }
  workDone();
}

// ---------------------------------------------------------------------------
// Showing a view

let optionsSeq = 0;
let countdown = 0;

function clearKept() {
  auth.form = {};
  for (const c of Object.values(auth.checks)) clearTimeout(c?.timer);
  auth.checks = {};
  auth.promoOpen = false;
}

export async function showView(view, reload = false, notice = null) {
  stopCountdown();
  if (view === 'login') clearKept();
  auth.view = view;
  auth.notice = notice;
  problem = null;
  state.loginError = '';
  if ((view === 'register' || view === 'forgot') && (reload || !optionsFresh())) {
    if (reload) {
      auth.options = null;
      auth.optionsAt = 0;
    }
    const seq = ++optionsSeq;
    const waiting = setTimeout(() => {
      if (seq === optionsSeq && auth.view === view) render(false);
    }, WAITING_CARD_MS);
    try {
      auth.options = await call('GET', '/local/auth');
      auth.optionsAt = Date.now();
      auth.optionsError = '';
    } catch (e) {
      auth.optionsError = e.message;
    }
    clearTimeout(waiting);
    if (seq !== optionsSeq || auth.view !== view) return;
  }
  render(true);
  if (view === 'verify') startCountdown();
}

function stopCountdown() {
  clearInterval(countdown);
  countdown = 0;
}

function paintResend() {
  const btn = document.getElementById('resend');
  if (!btn) return 0;
  const left = secondsLeft(auth.until, Date.now());
  if (auth.busy && btn.getAttribute('aria-busy') === 'true') return left;
  btn.disabled = left > 0;
  btn.textContent = left > 0 ? t('login.resendWait', { n: left }) : t('login.resendNow');
  return left;
}

function startCountdown() {
  stopCountdown();
  let waited = paintResend() > 0;
  countdown = setInterval(() => {
    if (auth.view !== 'verify' || state.phase !== 'login') {
      stopCountdown();
      return;
    }
    const left = paintResend();
    if (left === 0) {
      if (waited) say(t('login.resendReady'));
      stopCountdown();
    }
    waited = left > 0;
  }, 1000);
}

// ---------------------------------------------------------------------------
// Sign in and arrive

export async function signIn(form) {
  const emailEl = form.elements.email;
  const pwEl = form.elements.password;
  const email = emailEl.value.trim();
  let first = null;
  if (!email || !emailEl.validity.valid) {
    setFieldError(emailEl, t('login.errEmailFormat'));
    first = emailEl;
  }
  if (!pwEl.value) {
    setFieldError(pwEl, t('login.errPasswordRequired'));
    first = first || pwEl;
  }
  if (first) {
    first.focus();
    return;
  }
  state.signingIn = true;
  state.loginError = '';
  auth.email = email;
  auth.remember = !!form.elements.remember?.checked;
  clearProblem(form);
  const btn = form.querySelector('button[type="submit"]');
  if (btn) {
    btn.disabled = true;
    btn.setAttribute('aria-busy', 'true');
    btn.innerHTML = `${icon('spinner', 13)}<span class="btn-label">${esc(t('login.submitting'))}</span>`;
  }
  wag();
  try {
    await call('POST', '/local/session', { action: 'login', email, password: pwEl.value, remember: auth.remember });
  } catch (e) {
    state.signingIn = false;
    state.loginError = e.message;
    pwEl.value = '';
    workDone();
    render(false);
    document.getElementById('login-password')?.focus();
    document.querySelector('#login-form .problem')?.scrollIntoView({ block: 'nearest' });
    return;
  }
  pwEl.value = '';
  await arrive();
}

async function arrive(message) {
  stopCountdown();
  clearKept();
  auth.view = 'login';
  auth.notice = null;
  auth.busy = false;
  problem = null;
  state.signingIn = false;
  await refresh();
  state.drawMark = true;
  state.screen = 'connect';
  render(true);
  if (message) showToast(message);
}

// ---------------------------------------------------------------------------
// Sign up

async function checkCode(name, code) {
  const kind = name === 'promo_code' ? 'promo' : 'invitation';
  const c = { code, pending: true, valid: false, message: '', promise: null, timer: 0 };
  auth.checks[name] = c;
  paintCodeState(name);
  c.promise = (async () => {
    try {
      const answer = await call('POST', '/local/signup', { action: 'check', kind, code });
      c.valid = !!answer?.valid;
      c.message = localizeCodeCheck(kind, answer || {});
    } catch (e) {
      c.valid = false;
      c.message = e.message;
    }
    c.pending = false;
    if (auth.checks[name] !== c) return c; // a newer check took over
    paintCodeState(name);
    const input = fieldEl(name);
    if (input && input.value.trim() === code) {
      if (c.valid) clearFieldError(input);
      else setFieldError(input, c.message || t('login.codeInvalidFallback'));
    }
    return c;
  })();
  return c.promise;
}

function paintCodeState(name) {
  const input = fieldEl(name);
  const line = input ? document.getElementById(`${input.id}-state`) : null;
  if (!line) return;
  line.innerHTML = codeState(name);
  line.classList.toggle('is-valid', !!codeStateClass(name));
}

function scheduleCheck(name, value) {
  const prev = auth.checks[name];
  if (prev) clearTimeout(prev.timer);
  delete auth.checks[name];
  paintCodeState(name);
  const code = value.trim();
  if (!code) return;
  const timer = setTimeout(() => {
    if (auth.checks[name]?.timer === timer) checkCode(name, code);
  }, CHECK_DELAY_MS);
  auth.checks[name] = { code, pending: false, valid: false, message: '', timer, scheduled: true };
}

// Checks a filled code field now (or waits for the running check of the same
// text) and answers whether it may be sent.
async function settleCode(form, name) {
  const input = form.elements[name];
  if (!input) return true;
  const code = input.value.trim();
  if (!code) return true;
  let c = auth.checks[name];
  if (c) clearTimeout(c.timer);
  if (!c || c.scheduled || c.code !== code) c = await checkCode(name, code);
  else if (c.pending) c = await c.promise;
  if (c.valid) return true;
  setFieldError(input, c.message || t('login.codeInvalidFallback'));
  input.focus();
  return false;
}

function showSuffixChoice(input, suffixes) {
  const box = document.getElementById('reg-suffix');
  setFieldError(input, '');
  if (!box) return input;
  const { exact, wild } = suffixChoice(suffixes);
  const buttons = exact
    .map((d) => `<button type="button" class="chip" data-action="auth-suffix" data-suffix="${esc(d)}">@${esc(d)}</button>`)
    .join('');
  const wildList = fmtList(wild.map((d) => t('login.suffixWildcard', { domain: d })));
  const wildText = wild.length ? t(exact.length ? 'login.suffixAlsoWild' : 'login.suffixWildcardFull', { list: wildList }) : '';
  const label = t(exact.length ? 'login.suffixUnsupportedPick' : 'login.suffixUnsupported');
  box.innerHTML =
    `<p class="suffix-label" role="alert">${esc(label)}</p>` +
    (buttons ? `<div class="chips">${buttons}</div>` : '') +
    (wildText ? `<p class="suffix-wild">${esc(wildText)}</p>` : '');
  box.hidden = false;
  return box.querySelector('button') || input;
}

function hideSuffixChoice() {
  const box = document.getElementById('reg-suffix');
  if (box) {
    box.hidden = true;
    box.innerHTML = '';
  }
}

async function submitRegister(form) {
  const o = auth.options || {};
  const els = form.elements;
  const email = els.email.value.trim();
  const password = els.password.value;
  const confirm = els.confirm.value;
  const bad = [];
  const emailKey = emailProblem(email);
  if (emailKey) bad.push([els.email, emailKey]);
  for (const [name, key] of passwordProblems(password, confirm)) bad.push([els[name], key]);
  if (els.invitation_code && !els.invitation_code.value.trim()) bad.push([els.invitation_code, 'login.errInviteRequired']);
  if (bad.length) {
    for (const [el, key] of bad) setFieldError(el, t(key));
    bad[0][0].focus();
    return;
  }
  if (!domainAllowed(email, o.suffixes)) {
    showSuffixChoice(els.email, o.suffixes).focus();
    return;
  }
  for (const name of ['invitation_code', 'promo_code']) {
    if (!(await settleCode(form, name))) return;
  }
  auth.email = email;
  auth.form.password = password;
  auth.form.confirm = confirm;
  if (els.invitation_code) auth.form.invitation_code = els.invitation_code.value.trim();
  if (els.promo_code) auth.form.promo_code = els.promo_code.value.trim();
  clearProblem(form);
  if (!o.email_verify) {
    await finishSignup(form, '');
    return;
  }
  setBusy(form, t('login.sending'));
  try {
    const answer = await call('POST', '/local/signup', { action: 'code', email });
    auth.until = countdownUntil(answer, Date.now());
  } catch (e) {
    unbusy(form);
    showProblem(form, e.message, e.code);
    return;
  }
  unbusy(form);
  await showView('verify');
}

async function submitVerify(form) {
  const input = form.elements.verify_code;
  const code = digitsOnly(input.value);
  if (code.length !== 6) {
    setFieldError(input, t('login.errCodeSixDigits'));
    input.focus();
    return;
  }
  clearProblem(form);
  await finishSignup(form, code);
}

async function finishSignup(form, code) {
  setBusy(form, t('login.registering'));
  const f = auth.form;
  const body = { action: 'register', email: auth.email, password: f.password || '' };
  if (code) body.verify_code = code;
  if (f.promo_code) body.promo_code = f.promo_code;
  if (f.invitation_code) body.invitation_code = f.invitation_code;
  body.remember = auth.remember;
  let answer;
  try {
    answer = await call('POST', '/local/signup', body);
  } catch (e) {
    unbusy(form);
    if (e.code === 'registered_signed_out') {
      await showView('login', false, { text: e.message, tone: 'warn' });
      return;
    }
    showProblem(form, e.message, e.code);
    if (e.code === 'invalid_verify_code' || e.code === 'verify_code_max_attempts') {
      const input = form.elements.verify_code;
      input?.focus();
      input?.select();
    }
    return;
  }
  auth.busy = false;
  await arrive(answer?.message ? localizeSignupNotice(answer.message) : t('login.registeredDone'));
}

async function resend() {
  if (auth.busy || secondsLeft(auth.until, Date.now()) > 0) return;
  const btn = document.getElementById('resend');
  const form = document.getElementById('verify-form');
  auth.busy = true;
  if (btn) {
    btn.disabled = true;
    btn.setAttribute('aria-busy', 'true');
    btn.textContent = t('login.sending');
  }
  try {
    const answer = await call('POST', '/local/signup', { action: 'code', email: auth.email });
    auth.until = countdownUntil(answer, Date.now());
    showToast(t('login.codeResent'));
    document.getElementById('verify-code')?.focus();
  } catch (e) {
    showProblem(form, e.message, e.code);
  }
  auth.busy = false;
  btn?.removeAttribute('aria-busy');
  if (auth.view === 'verify') startCountdown();
}

// ---------------------------------------------------------------------------
// Recovery

async function submitForgot(form) {
  const input = form.elements.email;
  const email = input.value.trim();
  const key = emailProblem(email);
  if (key) {
    setFieldError(input, t(key));
    input.focus();
    return;
  }
  auth.email = email;
  clearProblem(form);
  setBusy(form, t('login.sending'));
  let answer;
  try {
    answer = await call('POST', '/local/recover', { action: 'send', email });
  } catch (e) {
    unbusy(form);
    showProblem(form, e.message, e.code);
    return;
  }
  unbusy(form);
  auth.sentTo = answer?.email || email;
  clearKept();
  await showView('sent');
}

async function submitReset(form) {
  const els = form.elements;
  const link = els.link.value.trim();
  const password = els.password.value;
  const confirm = els.confirm.value;
  const bad = [];
  if (!link) bad.push([els.link, 'login.errLinkRequired']);
  for (const [name, key] of passwordProblems(password, confirm)) bad.push([els[name], key]);
  if (bad.length) {
    for (const [el, key] of bad) setFieldError(el, t(key));
    bad[0][0].focus();
    return;
  }
  auth.form.link = link;
  auth.form.password = password;
  auth.form.confirm = confirm;
  clearProblem(form);
  setBusy(form, t('login.saving'));
  let answer;
  try {
    answer = await call('POST', '/local/recover', { action: 'reset', link, password, remember: auth.remember });
  } catch (e) {
    unbusy(form);
    if (e.code === 'invalid_link') {
      setFieldError(els.link, e.message);
      els.link.focus();
      return;
    }
    if (e.code === 'reset_signed_out') {
      if (e.data && e.data.email) auth.email = e.data.email;
      await showView('login', false, { text: e.message, tone: 'warn' });
      return;
    }
    showProblem(form, e.message, e.code);
    return;
  }
  if (answer?.email) auth.email = answer.email;
  auth.busy = false;
  await arrive(t('login.resetDone'));
}

export const AUTH_FORMS = {
  'register-form': submitRegister,
  'verify-form': submitVerify,
  'forgot-form': submitForgot,
  'reset-form': submitReset,
};

// ---------------------------------------------------------------------------
// Actions and typing

function togglePassword(el) {
  const input = el.closest('.pw')?.querySelector('input');
  if (!input) return;
  const show = input.type === 'password';
  input.type = show ? 'text' : 'password';
  const label = t(show ? 'login.hidePassword' : 'login.showPassword');
  el.setAttribute('aria-pressed', String(show));
  el.setAttribute('aria-label', label);
  el.title = label;
}

export const actions = { password: togglePassword };

export function authAction(action, el) {
  switch (action) {
    case 'auth-register':
      return showView('register');
    case 'auth-forgot':
      return showView('forgot');
    case 'auth-login':
      return showView('login');
    case 'auth-retry':
      return showView(auth.view, true);
    case 'auth-website': {
      const typed = fieldEl('email')?.value.trim() || auth.email;
      const target = recoveryView() ? 'forgot-password' : 'register';
      return open(target, emailShape(typed) ? { email: typed.trim() } : {});
    }
    case 'auth-resend':
      return resend();
    case 'auth-promo': {
      auth.promoOpen = true;
      render(false);
      document.getElementById('reg-promo')?.focus();
      return undefined;
    }
    case 'auth-suffix': {
      const input = fieldEl('email');
      if (!input) return undefined;
      input.value = withDomain(input.value, el.dataset.suffix);
      auth.email = input.value.trim();
      clearFieldError(input);
      hideSuffixChoice();
      input.focus();
      return undefined;
    }
    default:
      return undefined;
  }
}

const KEPT_FIELDS = new Set(['password', 'confirm', 'promo_code', 'invitation_code', 'link']);

export function onInput(e) {
  const input = e.target;
  const form = input.closest?.('#window .auth-card form');
  if (!form) return;
  const name = input.name;
  if (input.getAttribute('aria-invalid') === 'true') clearFieldError(input);
  if (name === 'remember') {
    auth.remember = input.checked;
    return;
  }
  if (name === 'email') {
    auth.email = input.value.trim();
    hideSuffixChoice();
    return;
  }
  if (name === 'verify_code') {
    const digits = digitsOnly(input.value);
    if (digits !== input.value) input.value = digits;
    return;
  }
  if (form.id === 'login-form') return;
  if (KEPT_FIELDS.has(name)) auth.form[name] = name === 'promo_code' || name === 'invitation_code' ? input.value.trim() : input.value;
  if (name === 'promo_code' || name === 'invitation_code') scheduleCheck(name, input.value);
}

// ---------------------------------------------------------------------------
// Sign out

export async function signOut() {
  const menu = document.getElementById('account-menu');
  try {
    if (menu?.matches(':popover-open')) menu.hidePopover();
  } catch {
    /* closed already */
  }
  try {
    await call('POST', '/local/session', { action: 'logout' });
  } catch (e) {
    // The local sign-out has happened anyway.
    showToast(e.message);
  }
  state.phase = 'login';
  state.results = { work: {}, image: {}, draw: {} };
  state.last = { work: {}, image: {}, draw: {} };
  state.sketch = null;
  state.afterUpgrade = 0;
  state.upgrade = false;
  state.cherryFor = 0;
  state.all = false;
  state.busy = null;
  state.wallet = null;
  state.usage = undefined;
  state.payment = null;
  state.redemption = null;
  state.drawMark = true;
  state.loginError = '';
  stopCountdown();
  clearKept();
  auth.view = 'login';
  auth.notice = null;
  problem = null;
  await refresh();
  state.loginError = '';
  render(true);
}
