// Everything the window shows while signed out: sign-in, sign-up with e-mail
// verification and promotion or invitation codes, and recovery by pasting the
// e-mailed reset link. Typed values live in `auth` (and the shell keeps what is in
// the fields across renders), so a failed request or a language switch loses
// nothing. Messages are kept as what they say, not as text, so a language switch
// shows them again in the new language.
import { BridgeError, call, esc, icon, mark } from './base.js';
import { t, fmtList, localizeCodeCheck, localizeFailure, localizeSignupNotice } from './i18n.js';
import {
  state,
  refresh,
  render,
  goHome,
  sessionStarted,
  endSession,
  signedIn,
  hideMenu,
  open,
  say,
  showToast,
  wag,
  workDone,
} from './shell.js';

// The sign-in pages' own state. A message is a function that answers its text in
// the current language (or a BridgeError, whose message does the same).
export const auth = {
  view: 'login', // login | register | verify | forgot | sent
  options: null,
  optionsAt: 0,
  optionsError: null,
  email: '',
  remember: true,
  form: {},
  checks: {},
  promoOpen: false,
  until: 0,
  sentTo: '',
  busy: false, // a sign-up or recovery form is being sent
  notice: null, // { text, tone } on the sign-in view
  signingIn: null, // the AbortController of the sign-in being sent
  error: null, // the sign-in view's problem line
  problem: null, // { form, text, code }: the problem line of the other forms
  fieldErrors: {}, // input id -> message
};

const OPTIONS_FRESH_MS = 5 * 60 * 1000;
const CHECK_DELAY_MS = 500;
const WAITING_CARD_MS = 200;
const DEFAULT_COUNTDOWN = 60;
const RESET_LINK_SHAPE = 'https://…/reset-password?email=…&token=…';

// A failure of the bridge is said from its code (the page's own failures carry their
// text); anything else is a function answering its text, or a plain text.
export function failureText(e) {
  if (e instanceof BridgeError && !e.text) return localizeFailure(e.code, e.said, e.detail);
  return e?.message ?? String(e ?? '');
}

const textOf = (message) => (typeof message === 'function' ? message() : failureText(message));
const keyed = (key, params) => () => t(key, params);

// ---------------------------------------------------------------------------
// Pure checks

// The service's own rule: one @, something before it, no blanks, and a domain with a
// dot that has something on either side.
const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const emailShape = (value) => EMAIL_SHAPE.test(String(value ?? '').trim());

// The one e-mail rule of every form: required, then of the e-mail shape.
export function emailProblem(email) {
  const e = String(email ?? '').trim();
  if (!e) return 'login.errEmailRequired';
  if (!emailShape(e)) return 'login.errEmailInvalid';
  return '';
}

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

// What a failed sign-in says. A sign-in is safe to send again, so a request the site
// never answered is told as such, not as something that may have taken effect.
export function signInFailureText(e) {
  const code = String(e?.code || '').toLowerCase();
  if (code === 'interrupted' || code === 'site_no_answer') return t('login.errNoAnswer');
  if (code === 'login_required') return t('login.errRefused');
  return textOf(e);
}

// A failed read of the site's sign-up settings: the service's general `unavailable`
// is, here, the settings that could not be read.
export function optionsFailureText(e) {
  if (String(e?.code || '').toLowerCase() === 'unavailable' && !e?.text) return t('err.authOptionsUnavailable');
  return textOf(e);
}

// What a failed verification code says: while another code cannot be asked for yet,
// it does not send the user to ask for one.
export function verifyFailureText(e, waiting) {
  const code = String(e?.code || '').toLowerCase();
  if (waiting && code === 'invalid_verify_code') return t('login.codeWrongWait');
  if (waiting && code === 'verify_code_max_attempts') return t('login.codeMaxWait');
  return textOf(e);
}

// ---------------------------------------------------------------------------
// Views

const recoveryView = () => auth.view === 'forgot' || auth.view === 'sent';

export const authTitle = () => `auth.title.${auth.view}`;

const optionsFresh = () => !!auth.options && Date.now() - auth.optionsAt < OPTIONS_FRESH_MS;

function field({ id, name, label, type = 'text', value = '', autocomplete = '', hint = '', extra = '', focus = false, after = '', wrapClass = '' }) {
  const error = auth.fieldErrors[id];
  const errorText = error ? textOf(error) : '';
  const described = [hint ? `${id}-hint` : '', `${id}-error`].filter(Boolean).join(' ');
  const input =
    `<input id="${id}" name="${name}" type="${type}" value="${esc(value)}"` +
    `${autocomplete ? ` autocomplete="${autocomplete}"` : ''} aria-describedby="${described}"` +
    `${errorText ? ' aria-invalid="true"' : ''}${focus ? ' data-autofocus' : ''} spellcheck="false" ${extra}>`;
  const control =
    type === 'password'
      ? `<div class="pw">${input}<button type="button" class="pw-toggle" data-action="password" aria-pressed="false" ` +
        `aria-label="${esc(t('login.showPassword'))}" title="${esc(t('login.showPassword'))}">${icon('eye')}</button></div>`
      : input;
  return (
    `<div class="field${wrapClass ? ` ${wrapClass}` : ''}${errorText ? ' is-invalid' : ''}" data-field="${name}">` +
    `<label for="${id}">${esc(label)}</label>${control}` +
    `${hint ? `<p class="field-hint" id="${id}-hint">${hint}</p>` : ''}` +
    `<p class="field-error" id="${id}-error"${errorText ? '' : ' hidden'}>${esc(errorText)}</p>${after}</div>`
  );
}

function noticeLine() {
  const n = auth.notice;
  const text = n ? textOf(n.text) : '';
  if (!text) return '';
  return `<div class="auth-notice tone-${esc(n.tone || 'info')}" role="status">${icon('info', 14)}<span>${esc(text)}</span></div>`;
}

function problemFollowUp(code) {
  const c = String(code || '').toLowerCase();
  if (c === 'website_required') {
    const key = recoveryView() ? 'login.websiteActionReset' : 'login.websiteActionRegister';
    return `<button type="button" class="btn btn-small" data-action="auth-website">${esc(t(key))}${icon('external', 12)}</button>`;
  }
  if (c === 'email_exists' || c === 'register_uncertain') {
    return `<button type="button" class="btn btn-small" data-action="auth-login">${esc(t('login.goLogin'))}</button>`;
  }
  if (c === 'invalid_reset_token') {
    return `<button type="button" class="btn btn-small" data-action="auth-forgot">${esc(t('login.retryForgot'))}</button>`;
  }
  return '';
}

function problemBody(text, code) {
  return text ? `${icon('info', 14)}<span class="problem-text">${esc(text)}</span>${problemFollowUp(code)}` : '';
}

function problemLine(text, code = '') {
  return `<div class="problem" role="alert"${text ? '' : ' hidden'}>${problemBody(text, code)}</div>`;
}

function formProblem(formId) {
  const p = auth.problem;
  return p && p.form === formId ? problemLine(textOf(p.text), p.code) : problemLine('');
}

function submitButton(label, id, busyLabel = '') {
  if (busyLabel) {
    return (
      `<button type="submit" class="btn btn-primary btn-block" id="${id}" disabled aria-busy="true">` +
      `${icon('spinner', 13)}<span class="btn-label">${esc(busyLabel)}</span></button>`
    );
  }
  return `<button type="submit" class="btn btn-primary btn-block" id="${id}"><span class="btn-label">${esc(label)}</span></button>`;
}

function linkButton(action, label) {
  return `<button type="button" class="link" data-action="${action}">${esc(label)}</button>`;
}

function signInView() {
  const known = !!auth.email;
  const registerClosed = auth.options && auth.options.register === 'closed';
  const sending = !!auth.signingIn;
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
    submitButton(t('login.submit'), 'login-submit', sending ? t('login.submitting') : '') +
    (sending
      ? `<button type="button" class="btn btn-block" id="login-cancel" data-action="auth-cancel">${esc(t('common.cancel'))}</button>`
      : '') +
    problemLine(auth.error ? signInFailureText(auth.error) : '', auth.error?.code) +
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
        `<div class="problem" role="alert">${icon('info', 14)}<span class="problem-text">${esc(optionsFailureText(auth.optionsError))}</span></div>` +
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

// The text of a finished code check, in the current language.
function checkText(name, c) {
  if (c.failure) return textOf(c.failure);
  return localizeCodeCheck(name === 'promo_code' ? 'promo' : 'invitation', c.answer || {});
}

function codeState(name) {
  const c = auth.checks[name];
  if (c && c.pending) return `${icon('spinner', 12)}<span>${esc(t('login.checkingCode'))}</span>`;
  if (c && c.valid) return `${icon('check', 12)}<span>${esc(checkText(name, c))}</span>`;
  if ((!c || c.scheduled) && name === 'invitation_code') return esc(t('login.inviteHint'));
  return '';
}

function codeStateClass(name) {
  const c = auth.checks[name];
  return c && c.valid && !c.pending ? ' is-valid' : '';
}

function codeField(name, id, labelKey) {
  const error = auth.fieldErrors[id];
  const errorText = error ? textOf(error) : '';
  return (
    `<div class="field${errorText ? ' is-invalid' : ''}" data-field="${name}"><label for="${id}">${esc(t(labelKey))}</label>` +
    `<input id="${id}" name="${name}" type="text" value="${esc(auth.form[name] || '')}" autocomplete="off" spellcheck="false" ` +
    `aria-describedby="${id}-state ${id}-error"${errorText ? ' aria-invalid="true"' : ''}>` +
    `<p class="field-hint code-state${codeStateClass(name)}" id="${id}-state" aria-live="polite">${codeState(name)}</p>` +
    `<p class="field-error" id="${id}-error"${errorText ? '' : ' hidden'}>${esc(errorText)}</p></div>`
  );
}

function suffixHint(o) {
  const list = Array.isArray(o.suffixes) ? o.suffixes.filter((s) => String(s).trim()) : [];
  if (!list.length) return '';
  const items = fmtList(list.map(suffixHintItem));
  return esc(t('login.suffixHint', { list: items }));
}

function busyLabelFor(formId) {
  return auth.busy && auth.busy.form === formId ? t(auth.busy.label) : '';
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
    submitButton(t(o.email_verify ? 'login.sendCode' : 'login.registerSubmit'), 'register-submit', busyLabelFor('register-form')) +
    formProblem('register-form') +
    `</form>` +
    `<p class="auth-foot">${linkButton('auth-login', t('login.hasAccount'))}</p>`
  );
}

function resendLabel(left) {
  return left > 0 ? t('login.resendWait', { n: left }) : t('login.resendNow');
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
    submitButton(t('login.finishRegister'), 'verify-submit', busyLabelFor('verify-form')) +
    `<div class="form-row form-row-center"><button type="button" class="btn btn-quiet btn-small" id="resend" data-action="auth-resend"${
      left > 0 || auth.busy ? ' disabled' : ''
    }${auth.busy?.form === 'resend' ? ' aria-busy="true"' : ''}>${esc(auth.busy?.form === 'resend' ? t('login.sending') : resendLabel(left))}</button></div>` +
    formProblem('verify-form') +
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
    submitButton(t('login.sendReset'), 'forgot-submit', busyLabelFor('forgot-form')) +
    formProblem('forgot-form') +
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
    submitButton(t('login.resetSubmit'), 'reset-submit', busyLabelFor('reset-form')) +
    formProblem('reset-form') +
    `</form>` +
    `<p class="auth-foot auth-foot-split">${linkButton('auth-forgot', t('login.changeEmailOrResend'))}${linkButton(
      'auth-login',
      t('login.backToLogin'),
    )}</p>`
  );
}

const VIEWS = { login: signInView, register: registerView, verify: verifyView, forgot: forgotView, sent: sentView };

// The card enters with a small movement when a view first shows; drawn again (a
// problem appears, the language changes) it stays where it is.
function shownAlready(view) {
  const card = typeof document === 'undefined' ? null : document.querySelector('#main .auth-card');
  return !!card && card.dataset.view === view;
}

export function loginView() {
  const body = (VIEWS[auth.view] || signInView)();
  const still = shownAlready(auth.view) ? ' is-still' : '';
  return (
    `<div class="auth"><section class="card auth-card auth-${esc(auth.view)}${still}" data-view="${esc(auth.view)}">` +
    `<div class="auth-mark">${mark(false)}</div>${body}</section></div>`
  );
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

// `message` is a function answering the text, or a failure; kept so that a render
// (a language switch) draws it again in the new language.
export function setFieldError(input, message) {
  if (!input) return;
  const text = message ? textOf(message) : '';
  if (message) auth.fieldErrors[input.id] = message;
  else delete auth.fieldErrors[input.id];
  const line = errorLineOf(input);
  input.setAttribute('aria-invalid', 'true');
  input.closest('.field')?.classList.add('is-invalid');
  if (line) {
    line.textContent = text;
    line.hidden = !text;
  }
}

export function clearFieldError(input) {
  if (!input) return;
  delete auth.fieldErrors[input.id];
  const line = errorLineOf(input);
  input.removeAttribute('aria-invalid');
  input.closest('.field')?.classList.remove('is-invalid');
  if (line) {
    line.textContent = '';
    line.hidden = true;
  }
}

function paintProblem() {
  const p = auth.problem;
  const form = p ? document.getElementById(p.form) : null;
  const line = form?.querySelector('.problem');
  if (!line) return false;
  line.innerHTML = problemBody(textOf(p.text), p.code);
  line.hidden = false;
  return true;
}

function showProblem(form, text, code = '') {
  auth.problem = { form: form?.id || '', text, code };
  if (!paintProblem()) render(false);
  // Under the buttons it may be below the fold of a small window.
  const id = auth.problem.form;
  if (id) document.getElementById(id)?.querySelector('.problem')?.scrollIntoView?.({ block: 'nearest' });
}

function clearProblem(form) {
  auth.problem = null;
  const line = form?.querySelector('.problem');
  if (line) {
    line.hidden = true;
    line.textContent = '';
  }
}

// ---------------------------------------------------------------------------
// Busy forms: drawn from `auth.busy`, so a render meanwhile keeps them busy

function setBusy(form, labelKey) {
  auth.busy = { form: form.id, label: labelKey };
  render(false);
  wag();
}

function unbusy() {
  auth.busy = false;
  render(false);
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
  auth.problem = null;
  auth.error = null;
  auth.fieldErrors = {};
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
      auth.optionsError = null;
    } catch (e) {
      auth.optionsError = e;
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
  const left = secondsLeft(auth.until, Date.now());
  if (!btn || auth.busy) return left;
  btn.disabled = left > 0;
  btn.textContent = resendLabel(left);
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
      if (waited) {
        say(t('login.resendReady'));
        // A code problem that said to wait can now say to ask for a new code.
        if (auth.problem?.form === 'verify-form') paintProblem();
      }
      stopCountdown();
    }
    waited = left > 0;
  }, 1000);
}

// ---------------------------------------------------------------------------
// Sign in and arrive

export async function signIn(form) {
  if (auth.signingIn) return;
  const emailEl = form.elements.email;
  const pwEl = form.elements.password;
  const email = emailEl.value.trim();
  const bad = [];
  const emailKey = emailProblem(email);
  if (emailKey) bad.push([emailEl, emailKey]);
  if (!pwEl.value) bad.push([pwEl, 'login.errPasswordRequired']);
  if (bad.length) {
    for (const [el, key] of bad) setFieldError(el, keyed(key));
    bad[0][0].focus();
    return;
  }
  const password = pwEl.value;
  const controller = new AbortController();
  auth.signingIn = controller;
  auth.error = null;
  auth.notice = null;
  auth.email = email;
  auth.remember = !!form.elements.remember?.checked;
  render(false);
  document.getElementById('login-cancel')?.focus();
  wag();
  let view;
  try {
    view = await call(
      'POST',
      '/local/session',
      { action: 'login', email, password, remember: auth.remember },
      { signal: controller.signal },
    );
  } catch (e) {
    if (auth.signingIn !== controller) return; // the session ended meanwhile
    auth.signingIn = null;
    workDone();
    if (e.code === 'aborted') {
      await afterCancel();
      return;
    }
    auth.error = e;
    const pw = document.getElementById('login-password');
    if (pw) pw.value = '';
    render(false);
    document.getElementById('login-password')?.focus();
    document.querySelector('#login-form .problem')?.scrollIntoView({ block: 'nearest' });
    return;
  }
  if (auth.signingIn !== controller) return;
  auth.signingIn = null;
  await arrive(view);
}

function cancelSignIn() {
  auth.signingIn?.abort();
}

// The request went away, but the site may have signed in before it did: the
// snapshot tells.
async function afterCancel() {
  say(t('login.cancelled'));
  render(false);
  document.getElementById('login-submit')?.focus();
  await refresh();
  if (!signedIn()) return;
  stopCountdown();
  resetPages();
  state.drawMark = true;
  goHome();
}

async function arrive(view, message) {
  stopCountdown();
  resetPages();
  if (view?.signed_in) sessionStarted(view);
  await refresh();
  state.drawMark = true;
  goHome();
  if (message) showToast(message);
}

// Back to an empty sign-in view: what a finished or ended session leaves behind.
function resetPages() {
  clearKept();
  auth.view = 'login';
  auth.notice = null;
  auth.busy = false;
  auth.problem = null;
  auth.error = null;
  auth.fieldErrors = {};
  auth.signingIn?.abort();
  auth.signingIn = null;
}

// ---------------------------------------------------------------------------
// Sign up

async function checkCode(name, code) {
  const kind = name === 'promo_code' ? 'promo' : 'invitation';
  const c = { code, pending: true, valid: false, answer: null, failure: null, promise: null, timer: 0 };
  auth.checks[name] = c;
  paintCodeState(name);
  c.promise = (async () => {
    try {
      c.answer = (await call('POST', '/local/signup', { action: 'check', kind, code })) || {};
      c.valid = !!c.answer.valid;
    } catch (e) {
      c.valid = false;
      c.failure = e;
    }
    c.pending = false;
    if (auth.checks[name] !== c) return c; // a newer check took over
    paintCodeState(name);
    const input = fieldEl(name);
    if (input && input.value.trim() === code) {
      if (c.valid) clearFieldError(input);
      else setFieldError(input, codeProblem(name, c));
    }
    return c;
  })();
  return c.promise;
}

function codeProblem(name, c) {
  return () => checkText(name, c) || t('login.codeInvalidFallback');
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
  auth.checks[name] = { code, pending: false, valid: false, answer: null, failure: null, timer, scheduled: true };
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
  const now = fieldEl(name);
  setFieldError(now, codeProblem(name, c));
  now?.focus();
  return false;
}

function showSuffixChoice(input, suffixes) {
  const box = document.getElementById('reg-suffix');
  input.setAttribute('aria-invalid', 'true');
  input.closest('.field')?.classList.add('is-invalid');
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

function refuse(bad) {
  for (const [el, key] of bad) setFieldError(el, keyed(key));
  bad[0][0].focus();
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
    refuse(bad);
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
  setBusy(form, 'login.sending');
  try {
    const answer = await call('POST', '/local/signup', { action: 'code', email });
    auth.until = countdownUntil(answer, Date.now());
  } catch (e) {
    unbusy();
    showProblem(form, e, e.code);
    return;
  }
  auth.busy = false;
  workDone();
  await showView('verify');
}

async function submitVerify(form) {
  const input = form.elements.verify_code;
  const code = digitsOnly(input.value);
  if (code.length !== 6) {
    setFieldError(input, keyed('login.errCodeSixDigits'));
    input.focus();
    return;
  }
  clearProblem(form);
  await finishSignup(form, code);
}

async function finishSignup(form, code) {
  setBusy(form, 'login.registering');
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
    unbusy();
    const c = String(e.code || '').toLowerCase();
    if (c === 'registered_signed_out') {
      await showView('login', false, { text: e, tone: 'warn' });
      return;
    }
    const now = document.getElementById(form.id) || form;
    if (now.id === 'verify-form') {
      showProblem(now, () => verifyFailureText(e, secondsLeft(auth.until, Date.now()) > 0), e.code);
    } else {
      showProblem(now, e, e.code);
    }
    if (c === 'invalid_verify_code' || c === 'verify_code_max_attempts') {
      const input = now.elements?.verify_code;
      input?.focus();
      input?.select();
    }
    return;
  }
  auth.busy = false;
  const notice = answer && (answer.notice || answer.message) ? localizeSignupNotice(answer) : '';
  await arrive(answer, notice || t('login.registeredDone'));
}

async function resend() {
  if (auth.busy || secondsLeft(auth.until, Date.now()) > 0) return;
  auth.busy = { form: 'resend', label: 'login.sending' };
  render(false);
  try {
    const answer = await call('POST', '/local/signup', { action: 'code', email: auth.email });
    auth.until = countdownUntil(answer, Date.now());
    auth.busy = false;
    render(false);
    showToast(t('login.codeResent'));
    document.getElementById('verify-code')?.focus();
  } catch (e) {
    auth.busy = false;
    render(false);
    showProblem(document.getElementById('verify-form'), e, e.code);
    document.getElementById('resend')?.focus();
  }
  if (auth.view === 'verify') startCountdown();
}

// ---------------------------------------------------------------------------
// Recovery

async function submitForgot(form) {
  const input = form.elements.email;
  const email = input.value.trim();
  const key = emailProblem(email);
  if (key) {
    refuse([[input, key]]);
    return;
  }
  auth.email = email;
  clearProblem(form);
  setBusy(form, 'login.sending');
  let answer;
  try {
    answer = await call('POST', '/local/recover', { action: 'send', email });
  } catch (e) {
    unbusy();
    showProblem(document.getElementById('forgot-form'), e, e.code);
    return;
  }
  auth.busy = false;
  workDone();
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
    refuse(bad);
    return;
  }
  auth.form.link = link;
  auth.form.password = password;
  auth.form.confirm = confirm;
  clearProblem(form);
  setBusy(form, 'login.saving');
  let answer;
  try {
    answer = await call('POST', '/local/recover', { action: 'reset', link, password, remember: auth.remember });
  } catch (e) {
    unbusy();
    const c = String(e.code || '').toLowerCase();
    if (c === 'invalid_link') {
      const input = document.getElementById('reset-link');
      setFieldError(input, e);
      input?.focus();
      return;
    }
    if (c === 'reset_signed_out') {
      if (e.data && e.data.email) auth.email = e.data.email;
      await showView('login', false, { text: e, tone: 'warn' });
      return;
    }
    showProblem(document.getElementById('reset-form'), e, e.code);
    return;
  }
  if (answer?.email) auth.email = answer.email;
  auth.busy = false;
  await arrive(answer, t('login.resetDone'));
}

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

function website() {
  const typed = fieldEl('email')?.value.trim() || auth.email;
  const target = recoveryView() ? 'forgot-password' : 'register';
  return open(target, emailShape(typed) ? { email: typed.trim() } : {});
}

function pickSuffix(el) {
  const input = fieldEl('email');
  if (!input) return;
  input.value = withDomain(input.value, el.dataset.suffix);
  auth.email = input.value.trim();
  clearFieldError(input);
  hideSuffixChoice();
  input.focus();
}

function revealPromo() {
  auth.promoOpen = true;
  render(false);
  document.getElementById('reg-promo')?.focus();
}

const KEPT_FIELDS = new Set(['password', 'confirm', 'promo_code', 'invitation_code', 'link']);

export function onInput(e) {
  const input = e.target;
  const form = input.closest?.('#window .auth-card form');
  if (!form) return false;
  const name = input.name;
  if (input.getAttribute('aria-invalid') === 'true') clearFieldError(input);
  if (name === 'remember') {
    auth.remember = input.checked;
    return true;
  }
  if (name === 'email') {
    auth.email = input.value.trim();
    hideSuffixChoice();
    return true;
  }
  if (name === 'verify_code') {
    const digits = digitsOnly(input.value);
    if (digits !== input.value) input.value = digits;
    return true;
  }
  if (form.id === 'login-form') return true;
  if (KEPT_FIELDS.has(name)) auth.form[name] = name === 'promo_code' || name === 'invitation_code' ? input.value.trim() : input.value;
  if (name === 'promo_code' || name === 'invitation_code') scheduleCheck(name, input.value);
  return true;
}

// ---------------------------------------------------------------------------
// Sign out

async function signOut() {
  hideMenu('account-menu');
  let failure = null;
  try {
    await call('POST', '/local/session', { action: 'logout' });
  } catch (e) {
    failure = e;
  }
  // The local sign-out has happened whatever the site said.
  endSession();
  await refresh();
  render(true);
  if (failure) showToast(failureText(failure));
}

// The session ended: back to an empty sign-in view, telling why when the user did
// not ask for it.
function sessionEnded({ expired }) {
  stopCountdown();
  resetPages();
  if (expired) auth.error = keyed('login.sessionExpired');
}

// ---------------------------------------------------------------------------
// What the shell gets

const whenIdle = (run) => (form) => {
  if (!auth.busy) return run(form);
  return undefined;
};

export const page = {
  name: 'login',
  phase: 'login',
  title: () => t(authTitle()),
  view: loginView,
  actions: {
    password: togglePassword,
    logout: () => signOut(),
    'auth-register': () => showView('register'),
    'auth-forgot': () => showView('forgot'),
    'auth-login': () => showView('login'),
    'auth-retry': () => showView(auth.view, true),
    'auth-website': () => website(),
    'auth-resend': () => resend(),
    'auth-promo': () => revealPromo(),
    'auth-suffix': (el) => pickSuffix(el),
    'auth-cancel': () => cancelSignIn(),
  },
  forms: {
    'login-form': (form) => signIn(form),
    'register-form': whenIdle(submitRegister),
    'verify-form': whenIdle(submitVerify),
    'forgot-form': whenIdle(submitForgot),
    'reset-form': whenIdle(submitReset),
  },
  input: onInput,
  sessionEnded,
  busy: () => !!auth.busy || !!auth.signingIn,
};
