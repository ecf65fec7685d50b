import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  emailShape,
  emailProblem,
  domainAllowed,
  suffixChoice,
  suffixHintItem,
  withDomain,
  digitsOnly,
  secondsLeft,
  countdownUntil,
  passwordProblems,
  signInFailureText,
  verifyFailureText,
  failureText,
  optionsFailureText,
} from '../../frontend/login.js';
import { BridgeError } from '../../frontend/base.js';
import { setLocale, t } from '../../frontend/i18n.js';

describe('e-mail checks', () => {
  test('one e-mail rule for every form: required first, then the service\'s shape', () => {
    const cases = [
      ['', false, 'login.errEmailRequired'],
      ['   ', false, 'login.errEmailRequired'],
      ['demo@velloran.test', true, ''],
      ['  demo@velloran.test  ', true, ''],
      ['demo@velloran', false, 'login.errEmailInvalid'],
      ['name@host', false, 'login.errEmailInvalid'],
      ['name@host.', false, 'login.errEmailInvalid'],
      ['name@.host', false, 'login.errEmailInvalid'],
      ['name@a.b', true, ''],
      ['demo velloran@x.cn', false, 'login.errEmailInvalid'],
      ['a@@b.cn', false, 'login.errEmailInvalid'],
      ['@b.cn', false, 'login.errEmailInvalid'],
    ];
    for (const [email, shaped, key] of cases) {
      assert.equal(emailShape(email), shaped, email);
      assert.equal(emailProblem(email), key, email);
    }
  });

  test('allowed domains: empty allows all, wildcards take subdomains, exact entries only themselves', () => {
    const list = ['gmail.com', '@QQ.com', '*.edu.cn'];
    const cases = [
      ['a@gmail.com', list, true],
      ['a@GMAIL.COM', list, true],
      ['a@mail.gmail.com', list, false],
      ['a@qq.com', list, true],
      ['a@edu.cn', list, true],
      ['a@pku.edu.cn', list, true],
      ['a@cs.pku.edu.cn', list, true],
      ['a@notedu.cn', list, false],
      ['a@example.org', list, false],
      ['a@example.org', [], true],
      ['a@example.org', undefined, true],
    ];
    for (const [email, suffixes, want] of cases) assert.equal(domainAllowed(email, suffixes), want, `${email} in ${suffixes}`);
  });

  test('the domain choice offers exact domains as buttons and describes wildcards', () => {
    assert.deepEqual(suffixChoice(['gmail.com', '@qq.com', '*.edu.cn', '  ']), { exact: ['gmail.com', 'qq.com'], wild: ['edu.cn'] });
    assert.equal(withDomain('someone@example.org', 'qq.com'), 'someone@qq.com');
    assert.equal(withDomain(' someone ', 'qq.com'), 'someone@qq.com');
  });

  test('the domain hint writes each entry the way it is meant', () => {
    setLocale('en');
    assert.equal(suffixHintItem('*.edu.cn'), t('login.suffixWildcard', { domain: 'edu.cn' }));
    assert.equal(suffixHintItem('@qq.com'), '@qq.com');
    assert.equal(suffixHintItem('gmail.com'), '@gmail.com');
    setLocale('zh');
  });
});

describe('passwords', () => {
  test('new passwords need six characters (not bytes) and a matching confirmation', () => {
    const cases = [
      ['', '', [['password', 'login.errPasswordNew']]],
      ['abcde', 'abcde', [['password', 'login.errPasswordShort']]],
      ['密码五个字', '密码五个字', [['password', 'login.errPasswordShort']]],
      ['六个字的密码', '六个字的密码', []],
      ['abcdef', 'abcdeg', [['confirm', 'login.errPasswordMismatch']]],
      ['abc', 'xyz', [['password', 'login.errPasswordShort'], ['confirm', 'login.errPasswordMismatch']]],
    ];
    for (const [pw, confirm, want] of cases) assert.deepEqual(passwordProblems(pw, confirm), want, pw);
  });
});

describe('verification codes', () => {
  test('only digits are kept, at most six', () => {
    const cases = [
      ['12a34x5', '12345'],
      ['1234567', '123456'],
      [' 12 34 56 ', '123456'],
      ['abc', ''],
      ['１２３', ''],
    ];
    for (const [typed, want] of cases) assert.equal(digitsOnly(typed), want, typed);
  });

  test('the resend countdown uses the answer, or 60 seconds when it has none', () => {
    const now = 1_000_000;
    const cases = [
      [{ countdown: 30 }, 30],
      [{ countdown: 0 }, 60],
      [{}, 60],
      [undefined, 60],
      [{ countdown: 'x' }, 60],
    ];
    for (const [answer, secs] of cases) assert.equal(countdownUntil(answer, now), now + secs * 1000, JSON.stringify(answer));
  });

  test('seconds left round up and never go below zero', () => {
    assert.equal(secondsLeft(10_000, 0), 10);
    assert.equal(secondsLeft(10_000, 9_001), 1);
    assert.equal(secondsLeft(10_000, 10_000), 0);
    assert.equal(secondsLeft(10_000, 20_000), 0);
  });
});

describe('what a failure says', () => {
  const failure = (code, said) => new BridgeError(code, said, undefined, 400);
  const HAN = /[\u4e00-\u9fff]/;

  test('every failure the sign-in pages can get is said from its code, whatever its text, in every language', () => {
    // The service's text is some Chinese sentence; the page goes by the code beside it.
    const said = '随便一句说明';
    const cases = [
      ['site_unreachable', 'err.siteUnreachable'],
      ['site_no_answer', 'err.siteNoAnswerAny'],
      ['site_failed', 'err.siteUnusable'],
      ['two_factor_required', 'err.twoFactor'],
      ['sign_in_incomplete', 'err.noCredentials'],
      ['session_not_saved', 'err.saveFailed'],
      ['session_not_cleared', 'err.clearFailed'],
      ['logout_not_cleared', 'err.logoutStoreFailed'],
      ['logout_unconfirmed', 'err.logoutUnconfirmed'],
      ['invalid_request', 'err.badRequest'],
      ['invalid_credentials', 'err.invalid_credentials'],
      ['INVALID_VERIFY_CODE', 'err.invalid_verify_code'],
      ['too_frequent', 'err.too_frequent'],
      ['website_required', 'err.website_required'],
      ['register_uncertain', 'err.register_uncertain'],
      ['reset_uncertain', 'err.reset_uncertain'],
      ['invalid_link', 'err.invalid_link'],
      ['interrupted', 'err.interrupted'],
      ['closed', 'err.closed'],
      ['login_required', 'err.login_required'],
    ];
    for (const lang of ['zh', 'en', 'ru']) {
      setLocale(lang);
      for (const [code, key] of cases) {
        const text = failureText(failure(code, said));
        assert.equal(text, t(key), `${lang}: ${code}`);
        if (lang !== 'zh') assert.doesNotMatch(text, HAN, `${lang}: ${code}`);
      }
      // The settings read's general code is the settings that could not be read.
      assert.equal(optionsFailureText(failure('unavailable', said)), t('err.authOptionsUnavailable'), lang);
      // A refusal in the site's own words quotes them; without words it is no use, and
      // this program's fallback text beside it is never shown outside Chinese.
      const worded = new BridgeError('site_refused', 'Email domain is blocked', undefined, 400, null, 'Email domain is blocked');
      assert.match(failureText(worded), /Email domain is blocked/, lang);
      const bare = failureText(failure('site_refused', '站点请求失败'));
      assert.equal(bare, lang === 'zh' ? '站点请求失败' : t('err.siteUnusable'), lang);
      assert.equal(failureText(failure('site_refused', '')), t('err.siteUnusable'), lang);
      const own = new BridgeError('unavailable', '', undefined, 0, () => t('base.backendUnavailable'));
      assert.equal(failureText(own), t('base.backendUnavailable'), lang);
      assert.equal(optionsFailureText(own), t('base.backendUnavailable'), lang);
      // A code nobody knows: its text, inside a sentence in the other languages.
      const unknown = failureText(failure('something_new', said));
      assert.equal(unknown, lang === 'zh' ? said : t('err.notTranslated', { message: said }), lang);
    }
    setLocale('zh');
  });

  test('a sign-in the site never answered is told as not signed in, never as maybe done', () => {
    const cases = [
      ['no answer', failure('site_no_answer', 'Velloran网站没有回应；刚才的操作可能已经生效，请先核对结果'), 'login.errNoAnswer'],
      ['past its deadline', failure('interrupted', '操作已中断，请按原请求重试或检查结果'), 'login.errNoAnswer'],
      ['nothing left', failure('site_unreachable', '连不上Velloran网站，检查网络后重试'), 'err.siteUnreachable'],
      ['refused with 401', failure('login_required', 'token invalid'), 'login.errRefused'],
      ['wrong password', failure('invalid_credentials', '邮箱或密码不对。'), 'err.invalid_credentials'],
      ['the page\'s own words', () => t('login.sessionExpired'), 'login.sessionExpired'],
    ];
    for (const lang of ['zh', 'en', 'ru']) {
      setLocale(lang);
      for (const [name, e, key] of cases) assert.equal(signInFailureText(e), t(key), `${lang}: ${name}`);
    }
    setLocale('zh');
  });

  test('a wrong code does not send the user to ask for a new one while asking is not possible yet', () => {
    const wrong = failure('invalid_verify_code', '验证码不对或已过期，请重新获取。');
    const tooMany = failure('verify_code_max_attempts', '验证码输错太多次了，请重新获取。');
    const other = failure('too_frequent', '操作太频繁了，请稍后再试。');
    for (const lang of ['zh', 'en']) {
      setLocale(lang);
      assert.equal(verifyFailureText(wrong, true), t('login.codeWrongWait'), lang);
      assert.equal(verifyFailureText(tooMany, true), t('login.codeMaxWait'), lang);
      assert.equal(verifyFailureText(wrong, false), wrong.message, lang);
      assert.equal(verifyFailureText(tooMany, false), tooMany.message, lang);
      assert.equal(verifyFailureText(other, true), other.message, lang);
    }
    setLocale('zh');
  });
});
