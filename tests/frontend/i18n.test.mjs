// Localisation: catalogue consistency, language choice and switching, text lookup with
// plurals and placeholders, number/date formats, and translation of the service's Chinese.
process.env.TZ = 'Asia/Shanghai';

import test from 'node:test';
import assert from 'node:assert/strict';

import * as i18n from '../../frontend/i18n.js';
import zh from '../../frontend/locales/zh.js';
import en from '../../frontend/locales/en.js';
import ru from '../../frontend/locales/ru.js';
import { parseKeyGroups } from './i18n-keylist.mjs';
import { install } from './i18n-env.mjs';

const { t, setLocale, getLocale } = i18n;
const CATALOGUES = { zh, en, ru };

// Runs fn once per locale and returns to Chinese afterwards, whatever happens.
function inLocale(code, fn) {
  setLocale(code);
  try {
    return fn();
  } finally {
    setLocale('zh');
  }
}

const placeholders = (text) => new Set(text.match(/\{[A-Za-z0-9_]+\}/g) || []);
const forms = (text) => text.split(' | ');

// The texts whose modules insert them as markup; every other text is escaped.
const MARKUP_KEYS = new Set([
  'pricing.step1', 'pricing.step2', 'pricing.step3', 'pricing.step4',
  'usdt.riskItem1', 'usdt.riskItem2', 'usdt.riskItem3', 'usdt.riskDisclaimer',
  'usdt.minRuleTron', 'usdt.minRuleEvm', 'usdt.onlyDeposit',
  'usdt.calcBonusPart', 'usdt.calcLine',
]);

// ---- catalogues -------------------------------------------------------------------------

test('every catalogue holds exactly the listed keys, in the listed order', () => {
  const groups = parseKeyGroups();
  for (const { group, size, keys } of groups) {
    assert.equal(keys.length, size, `group ${group} lists ${keys.length} keys, says ${size}`);
  }
  const expected = groups.flatMap((g) => g.keys);
  assert.equal(new Set(expected).size, expected.length, 'the key list has duplicates');
  assert.equal(expected.length, 872);
  for (const [code, cat] of Object.entries(CATALOGUES)) {
    assert.deepEqual(Object.keys(cat), expected, `${code} keys differ from the list`);
    for (const [key, text] of Object.entries(cat)) {
      assert.equal(typeof text, 'string', `${code} ${key}`);
      assert.notEqual(text.trim(), '', `${code} ${key} is empty`);
    }
  }
});

test('English and Russian keep exactly the placeholders of the Chinese text, in every form', () => {
  for (const key of Object.keys(zh)) {
    const want = [...placeholders(zh[key])].sort();
    for (const code of ['en', 'ru']) {
      for (const form of forms(CATALOGUES[code][key])) {
        assert.deepEqual([...placeholders(form)].sort(), want, `${code} ${key}: "${form}"`);
      }
    }
  }
});

test('plural forms: none in Chinese, two in English, three in Russian, on counted texts', () => {
  const plural = (cat) => Object.keys(cat).filter((k) => cat[k].includes(' | '));
  assert.deepEqual(plural(zh), []);
  const enKeys = plural(en);
  assert.equal(enKeys.length, 10);
  assert.deepEqual(plural(ru).sort(), [...enKeys, 'time.minutesAgo'].sort());
  for (const key of enKeys) assert.equal(forms(en[key]).length, 2, `en ${key}`);
  for (const key of plural(ru)) {
    assert.equal(forms(ru[key]).length, 3, `ru ${key}`);
    // The count has to reach the text: a plural text is chosen by {n} or {count}.
    assert.ok(/\{(n|count)\}/.test(zh[key]), `zh ${key} has no count placeholder`);
  }
  for (const key of ['time.hoursAgo', 'usdt.chainCount', 'usage.requestsCount']) {
    assert.ok(enKeys.includes(key), `en ${key} should have plural forms`);
  }
});

test('markup appears only in the marked texts, and only as <b> and <span class="num">', () => {
  for (const [code, cat] of Object.entries(CATALOGUES)) {
    for (const [key, text] of Object.entries(cat)) {
      const tags = text.match(/<[^>]*>/g) || [];
      if (!MARKUP_KEYS.has(key)) {
        assert.deepEqual(tags, [], `${code} ${key} carries markup`);
        assert.ok(!/[<>]/.test(text), `${code} ${key} has a bare angle bracket`);
        continue;
      }
      const stack = [];
      for (const tag of tags) {
        if (tag === '<b>' || tag === '<span class="num">') stack.push(tag === '<b>' ? 'b' : 'span');
        else if (tag === '</b>' || tag === '</span>') {
          assert.equal(stack.pop(), tag.slice(2, -1), `${code} ${key}: ${tag} closes the wrong tag`);
        } else assert.fail(`${code} ${key}: unexpected tag ${tag}`);
      }
      assert.deepEqual(stack, [], `${code} ${key}: unclosed tag`);
    }
  }
});

test('the product name stays Velloran wherever the Chinese text names it', () => {
  for (const key of Object.keys(zh).filter((k) => zh[k].includes('Velloran'))) {
    assert.ok(en[key].includes('Velloran'), `en ${key}`);
    assert.ok(ru[key].includes('Velloran'), `ru ${key}`);
  }
  for (const code of ['zh', 'en', 'ru']) {
    assert.equal(CATALOGUES[code]['app.name'], 'Velloran');
    assert.equal(CATALOGUES[code]['app.titleWithSection'], 'Velloran · {section}');
  }
});

// ---- choosing and switching the language ------------------------------------------------

test('normalizeLocale accepts the three codes and their regional forms only', () => {
  const cases = [
    ['zh', 'zh'], [' ZH-tw ', 'zh'], ['zh-Hans-CN', 'zh'], ['ru-RU', 'ru'], ['EN', 'en'],
    ['en-GB', 'en'], ['english', ''], ['zhx', ''], ['fr-FR', ''], ['', ''], [null, ''], [42, ''],
  ];
  for (const [input, want] of cases) assert.equal(i18n.normalizeLocale(input), want, String(input));
});

test('start-up choice: address parameter, then stored code, then system languages, then Chinese', () => {
  const cases = [
    { name: 'system prefers fr-FR then ru-RU', preferred: ['fr-FR', 'ru-RU'], want: 'ru' },
    { name: 'nothing matches', preferred: ['fr-FR', 'de'], want: 'zh' },
    { name: 'nothing known at all', want: 'zh' },
    { name: 'stored beats the system', stored: 'en', preferred: ['ru'], want: 'en' },
    { name: 'stored garbage is skipped', stored: 'klingon', preferred: ['en-US'], want: 'en' },
    { name: 'lang parameter wins', search: '?lang=EN', stored: 'ru', want: 'en', fromAddress: true },
    { name: 'unknown lang parameter is ignored', search: '?x=1&lang=fr', stored: 'ru', want: 'ru' },
  ];
  for (const c of cases) {
    const got = i18n.chooseLocale({ search: c.search, stored: c.stored, preferred: c.preferred });
    assert.deepEqual(got, { code: c.want, fromAddress: Boolean(c.fromAddress) }, c.name);
  }
});

test('opening the page with lang=EN stores and shows English; other choices are not stored', (t) => {
  const env = install({ stored: { dir2iza_locale: 'ru' } });
  t.after(() => {
    env.restore();
    setLocale('zh');
  });
  assert.equal(i18n.initLocale({ search: '?lang=EN', stored: 'ru' }), 'en');
  assert.equal(getLocale(), 'en');
  assert.equal(env.localStorage.getItem('dir2iza_locale'), 'en');
  assert.equal(env.document.documentElement.lang, 'en');
  assert.equal(i18n.t('nav.wallet'), 'Wallet');

  env.localStorage.removeItem('dir2iza_locale');
  assert.equal(i18n.initLocale({ preferred: ['ru-RU'] }), 'ru');
  assert.equal(env.document.documentElement.lang, 'ru');
  assert.equal(env.localStorage.getItem('dir2iza_locale'), null);
});

test('setLocale stores, sets the document language and tells every listener once', (t) => {
  const env = install();
  t.after(() => {
    env.restore();
    setLocale('zh');
  });
  i18n.initLocale({});
  const heard = [];
  const offA = i18n.onLocaleChange((code) => heard.push(`a:${code}`));
  const offBroken = i18n.onLocaleChange(() => {
    throw new Error('listener failure');
  });
  const offB = i18n.onLocaleChange((code) => heard.push(`b:${code}`));
  const quiet = t.mock.method(console, 'error', () => {});

  assert.equal(setLocale('ru-RU'), true);
  assert.deepEqual(heard, ['a:ru', 'b:ru'], 'a failing listener must not stop the next one');
  assert.equal(quiet.mock.callCount(), 1);
  assert.equal(env.localStorage.getItem('dir2iza_locale'), 'ru');
  assert.equal(env.document.documentElement.lang, 'ru');

  assert.equal(setLocale('ru'), false, 'the current code changes nothing');
  assert.equal(setLocale('fr'), false, 'an unknown code changes nothing');
  assert.equal(getLocale(), 'ru');
  assert.equal(heard.length, 2);

  offA();
  offBroken();
  assert.equal(setLocale('en'), true);
  assert.deepEqual(heard, ['a:ru', 'b:ru', 'b:en']);
  assert.equal(env.document.documentElement.lang, 'en');
  offB();
});

test('startLocale reads the browser and follows a change stored by another window', async (t) => {
  const env = install({ stored: {}, search: '', languages: ['fr-FR', 'ru-RU', 'en'] });
  t.after(() => {
    env.restore();
    setLocale('zh');
  });
  assert.equal(await i18n.startLocale(), 'ru');
  assert.equal(env.document.documentElement.lang, 'ru');
  assert.equal(env.listenerCount('storage'), 1);

  const heard = [];
  const off = i18n.onLocaleChange((code) => heard.push(code));
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  env.fire('storage', { key: 'something-else', newValue: 'en' });
  env.fire('storage', { key: 'dir2iza_locale', newValue: null });
  await settle();
  assert.equal(getLocale(), 'ru');
  env.fire('storage', { key: 'dir2iza_locale', newValue: 'en' });
  await settle();
  assert.equal(getLocale(), 'en');
  assert.deepEqual(heard, ['en']);
  assert.equal(env.document.documentElement.lang, 'en');
  assert.equal(env.localStorage.getItem('dir2iza_locale'), null, 'a followed change is not written back');
  off();
});

test('switchLocale switches only to a language it could load', async (t) => {
  const env = install({ stored: {}, search: '', languages: [] });
  t.after(() => {
    env.restore();
    setLocale('zh');
  });
  setLocale('zh');
  for (const [name, code, switched, after] of [
    ['unknown language', 'fr', false, 'zh'],
    ['not a string', 42, false, 'zh'],
    ['the same language', 'zh-CN', false, 'zh'],
    ['a regional form', 'en-GB', true, 'en'],
  ]) {
    assert.equal(await i18n.switchLocale(code), switched, name);
    assert.equal(getLocale(), after, name);
  }
  await assert.rejects(i18n.loadCatalogue('xx'), /unknown language/);
  assert.equal(env.localStorage.getItem('dir2iza_locale'), 'en', 'a menu choice is stored');
});

test('locale records: unknown codes give Chinese; number locales per language', () => {
  assert.deepEqual(
    i18n.LOCALES.map((m) => [m.code, m.label, m.short, m.lang, m.intl]),
    [
      ['zh', '中文', '中', 'zh-CN', 'zh-CN'],
      ['ru', 'Русский', 'RU', 'ru', 'ru-RU'],
      ['en', 'English', 'EN', 'en', 'en-US'],
    ],
  );
  assert.equal(i18n.localeMeta('xx').code, 'zh');
  assert.equal(i18n.intlLocale('ru'), 'ru-RU');
  inLocale('en', () => {
    assert.equal(i18n.localeMeta().code, 'en');
    assert.equal(i18n.intlLocale(), 'en-US');
  });
});

// ---- t: lookup, plurals, placeholders ---------------------------------------------------

test('lookup falls back from the current language to English, then Chinese, then the key', (t) => {
  zh['probe.onlyZh'] = '只有中文';
  zh['probe.zhAndEn'] = '中文和英文';
  en['probe.zhAndEn'] = 'Chinese and English';
  t.after(() => {
    delete zh['probe.onlyZh'];
    delete zh['probe.zhAndEn'];
    delete en['probe.zhAndEn'];
  });
  for (const code of ['zh', 'en', 'ru']) {
    inLocale(code, () => {
      assert.equal(i18n.t('probe.onlyZh'), '只有中文', code);
      assert.equal(i18n.t('no.such.key'), 'no.such.key', code);
      assert.equal(i18n.t('no.such.key', { n: 1 }), 'no.such.key', code);
    });
  }
  inLocale('ru', () => assert.equal(i18n.t('probe.zhAndEn'), 'Chinese and English'));
  assert.equal(i18n.t('probe.zhAndEn'), '中文和英文');
});

test('Russian plurals pick one, few and many by the last digits', () => {
  const table = [
    [1, '1 сеть'], [2, '2 сети'], [5, '5 сетей'], [11, '11 сетей'], [21, '21 сеть'],
    [22, '22 сети'], [111, '111 сетей'], [0, '0 сетей'], [14, '14 сетей'], [104, '104 сети'],
    [-3, '-3 сети'],
  ];
  inLocale('ru', () => {
    for (const [count, want] of table) assert.equal(t('usdt.chainCount', { count }), want, String(count));
    assert.equal(t('time.minutesAgo', { n: 21 }), '21 минуту назад');
    assert.equal(t('time.hoursAgo', { n: 3 }), '3 часа назад');
  });
});

test('English plurals: exactly 1 takes the first form, anything else the second', () => {
  inLocale('en', () => {
    assert.equal(t('usdt.chainCount', { count: 0 }), '0 networks');
    assert.equal(t('usdt.chainCount', { count: 1 }), '1 network');
    assert.equal(t('usdt.chainCount', { count: 2 }), '2 networks');
    assert.equal(t('time.hoursAgo', { n: 1 }), '1 hr ago');
    assert.equal(t('usage.requestsCount', { n: 21 }), '21 requests');
  });
  // Chinese has one form whatever the count.
  assert.equal(t('usdt.chainCount', { count: 1 }), '1 条链');
});

test('the count comes from n, else count, else 0', () => {
  inLocale('en', () => {
    assert.equal(t('usage.requestsCount', { n: 1, count: 5 }), '1 request');
    assert.equal(t('usdt.chainCount', { n: null, count: 1 }), '1 network');
    assert.equal(t('usdt.chainCount', { count: 'many' }), 'many networks', 'non-numbers count as 0');
    assert.equal(t('usdt.chainCount'), '{count} networks', 'no parameters: text returned as written');
  });
});

test('placeholders are filled as text; missing or null ones stay visible', () => {
  assert.equal(t('connect.sayFailed', { prefix: '导入失败', error: '网络断了' }), '导入失败：网络断了');
  assert.equal(t('connect.sayFailed', { prefix: 'X' }), 'X：{error}');
  assert.equal(t('connect.sayFailed', { prefix: 'X', error: null }), 'X：{error}');
  assert.equal(t('connect.sayFailed', { prefix: 0, error: '' }), '0：');
  assert.equal(t('connect.sayFailed'), '{prefix}：{error}');
  assert.equal(t('app.titleWithSection', { section: '{section}' }), 'Velloran · {section}', 'values are not re-expanded');
  inLocale('en', () => {
    assert.match(t('base.backendHttpError', { status: 403 }), /\(HTTP 403\)/);
  });
});

test('names of two-word products never break across lines', () => {
  const nbsp = '\u00a0';
  assert.equal(t('login.lead'), `登录后，一键把你的专线接进 Magpie、Cherry${nbsp}Studio 和编程工具。`);
  assert.equal(
    t('header.detected', { apps: 'Magpie 1.2、Cherry Studio 1.5' }),
    `检测到 Magpie 1.2、Cherry${nbsp}Studio 1.5`,
    'names inside parameters too',
  );
  assert.equal(i18n.keepNamesWhole('Claude Code, Claude Desktop, Magpie Image, Magpie 2'), `Claude${nbsp}Code, Claude${nbsp}Desktop, Magpie${nbsp}Image, Magpie 2`);
});

// ---- separators and numbers -------------------------------------------------------------

test('separators and lists follow the language', () => {
  assert.deepEqual([i18n.listSep(), i18n.colonSep(), i18n.semiSep()], ['、', '：', '；']);
  assert.equal(i18n.fmtList(['Codex', '', null, 'Claude Code', undefined]), 'Codex、Claude Code');
  inLocale('ru', () => {
    assert.deepEqual([i18n.listSep(), i18n.colonSep(), i18n.semiSep()], [', ', ': ', '; ']);
    assert.equal(i18n.fmtList(['a', 'b']), 'a, b');
    assert.equal(i18n.fmtList([]), '');
  });
});

test('fmtTokens shortens by language and threshold', () => {
  const table = [
    // value, zh, ru, en
    [123456, '12 万', '123 тыс.', '123K'],
    [12345, '1.2 万', '12 тыс.', '12K'],
    [9900, '9,900', '9,9 тыс.', '9.9K'],
    [9999, '9,999', '10 тыс.', '10K'],
    [99999, '10 万', '100 тыс.', '100K'],
    [999, '999', '999', '999'],
    [1234567, '123 万', '1,2 млн', '1.2M'],
    [250000000, '2.5 亿', '250 млн', '250M'],
    [3456789012, '35 亿', '3,5 млрд', '3.5B'],
    ['x', '0', '0', '0'],
  ];
  for (const [value, ...want] of table) {
    ['zh', 'ru', 'en'].forEach((code, i) => {
      inLocale(code, () => assert.equal(i18n.fmtTokens(value), want[i], `${code} ${value}`));
    });
  }
});

test('fmtRmb and fmtCount', () => {
  assert.equal(i18n.fmtRmb(3), '3.00 元');
  assert.equal(i18n.fmtRmb('12.5'), '12.50 元');
  assert.equal(i18n.fmtRmb(undefined), '0.00 元');
  assert.equal(i18n.fmtCount(1234567), '1,234,567');
  for (const code of ['en', 'ru']) {
    inLocale(code, () => {
      assert.equal(i18n.fmtRmb(3), '¥3.00', code);
      assert.equal(i18n.fmtRmb(-4.5), '-¥4.50', code);
    });
  }
  inLocale('ru', () => {
    assert.equal(i18n.fmtCount(1234567), new Intl.NumberFormat('ru-RU').format(1234567));
    assert.equal(i18n.fmtCount(null), '0');
  });
});

test('fmtDecimal writes a multiplier the locale\'s way', () => {
  assert.equal(i18n.fmtDecimal(0.55), '0.55');
  assert.equal(i18n.fmtDecimal(1.2345, 3), '1.235');
  assert.equal(i18n.fmtDecimal('x'), '0');
  inLocale('ru', () => assert.equal(i18n.fmtDecimal(0.55), '0,55'));
  inLocale('en', () => assert.equal(i18n.t('connect.rateMultiplier', { rate: i18n.fmtDecimal(0.5) }), 'Rate 0.5×'));
});

// ---- dates and durations ----------------------------------------------------------------

test('fmtWhen and fmtMonthDay in each language (time zone Asia/Shanghai)', () => {
  const at = '2024-03-05T01:07:00Z'; // 09:07 in Shanghai
  assert.equal(i18n.fmtWhen(at), '3月5日 09:07');
  assert.equal(i18n.fmtMonthDay('2024-03-05'), '3月5日');
  assert.equal(i18n.fmtWhen('not a time'), '');
  assert.equal(i18n.fmtWhen(''), '');
  assert.equal(i18n.fmtWhen(null), '');
  inLocale('en', () => {
    assert.equal(i18n.fmtWhen(at), 'Mar 5, 09:07');
    assert.equal(i18n.fmtWhen('2024-03-05T15:30:00Z'), 'Mar 5, 23:30', '24-hour clock');
    assert.equal(i18n.fmtMonthDay('2024-03-05'), 'Mar 5');
  });
  inLocale('ru', () => {
    assert.equal(i18n.fmtWhen(at), '5 мар., 09:07');
    assert.equal(i18n.fmtMonthDay(new Date(2024, 11, 31)), '31 дек.');
  });
});

test('fmtAgo switches unit at one minute, one hour and one day', () => {
  const now = Date.parse('2024-03-05T12:00:00Z');
  const ago = (ms) => new Date(now - ms).toISOString();
  const table = [
    [0, '刚刚', 'just now'],
    [59_999, '刚刚', 'just now'],
    [-30_000, '刚刚', 'just now'],
    [60_000, '1 分钟前', '1 min ago'],
    [3_599_999, '59 分钟前', '59 min ago'],
    [3_600_000, '1 小时前', '1 hr ago'],
    [86_399_999, '23 小时前', '23 hrs ago'],
    [86_400_000, '3月4日 20:00', 'Mar 4, 20:00'],
  ];
  for (const [ms, zhWant, enWant] of table) {
    assert.equal(i18n.fmtAgo(ago(ms), now), zhWant, `zh ${ms}`);
    inLocale('en', () => assert.equal(i18n.fmtAgo(ago(ms), now), enWant, `en ${ms}`));
  }
  inLocale('ru', () => assert.equal(i18n.fmtAgo(ago(22 * 60_000), now), '22 минуты назад'));
  assert.equal(i18n.fmtAgo('garbage', now), '');
});

test('fmtDurationMs: one decimal under 10 s, whole seconds to a minute, then minutes', () => {
  const table = [
    [0, '0.0 s'],
    [2500, '2.5 s'],
    [9940, '9.9 s'],
    [10_000, '10 s'],
    [59_499, '59 s'],
    [60_000, '1 min 0 s'],
    [61_400, '1 min 1 s'],
    [119_700, '2 min 0 s'],
    [-5, '0.0 s'],
  ];
  inLocale('en', () => {
    for (const [ms, want] of table) assert.equal(i18n.fmtDurationMs(ms), want, String(ms));
  });
  assert.equal(i18n.fmtDurationMs(61_400), '1 分 1 秒');
  inLocale('ru', () => assert.equal(i18n.fmtDurationMs(2500), '2,5 с'));
});

test('fmtWeekday maps 0 to Sunday and refuses anything outside 0–6', () => {
  assert.equal(i18n.fmtWeekday(0), '周日');
  assert.equal(i18n.fmtWeekday(6), '周六');
  inLocale('en', () => {
    assert.deepEqual([0, 1, 2, 3, 4, 5, 6].map(i18n.fmtWeekday), ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat']);
    assert.equal(i18n.fmtWeekday(7), '');
    assert.equal(i18n.fmtWeekday(-1), '');
  });
});

// ---- what the service sends -------------------------------------------------------------

test('localizeError: Chinese passes through; other languages say the code\'s text, quoting only another program\'s words', () => {
  assert.equal(i18n.localizeError('INVALID_CREDENTIALS', '邮箱或密码不对。'), '邮箱或密码不对。');
  assert.equal(i18n.localizeError('magpie_command_failed', 'Magpie provider 失败：bad key', 'bad key'), 'Magpie provider 失败：bad key');
  assert.equal(i18n.localizeError('invalid_credentials'), zh['err.invalid_credentials'], 'no message: the code\'s text');
  assert.equal(i18n.localizeError('operation_failed', ''), zh['err.noReason'], 'never an empty line');
  const notTranslated = (message) => en['err.notTranslated'].replace('{message}', message);
  const cases = [
    ['INVALID_CREDENTIALS', '邮箱或密码不对。', '', en['err.invalid_credentials']],
    ['closed', '后端已关闭', '', en['err.closed']],
    ['registered_signed_out', '账号注册好了，但没能直接登录（钥匙串坏了），请用新账号登录。', '', en['err.registered_signed_out']],
    ['Reset_Signed_Out', '新密码设好了，但没能自动登录（网络断了），请用新密码登录。', '', en['err.reset_signed_out']],
    ['login_required', '请先登录', '', en['err.login_required']],
    ['unavailable', '别的原因', '', en['err.unavailable']],
    ['update_unsupported', '这个版本不能自动更新', '', en['err.noAutoUpdate']],
    ['site_unreachable', '连不上Velloran网站，检查网络后重试', '', en['err.siteUnreachable']],
    ['site_no_answer', 'Velloran网站没有回应；刚才的操作可能已经生效，请先核对结果', '', en['err.siteNoAnswerAny']],
    ['site_failed', '站点密钥清单不完整，未当作空列表', '', en['err.siteUnusable']],
    ['site_redirected', '站点接口发生跳转，已停止发送凭证；站点可能已更换地址，请检查站点地址', '', en['err.siteRedirected']],
    ['site_refused', '分组已停用', '分组已停用', en['err.siteRefused'].replace('{message}', '分组已停用')],
    ['site_refused', '站点请求失败', '', en['err.siteUnusable']],
    ['keys_too_many', '密钥数量超出本版本读取范围，未自动创建新密钥', '', en['err.keysTooMany']],
    ['keys_changed', '密钥数量在读取中发生变化，请重试', '', en['err.keysChanged']],
    ['session_not_saved', '安全保存登录状态失败：钥匙串锁着；可取消记住登录后重试', '', en['err.saveFailed']],
    ['invalid_request', '密码至少 6 位', '', en['err.badRequest']],
    ['models_refused', '读取模型被站点拒绝（HTTP 403）；密钥已保留，请检查余额或分组权限', '', en['err.models_refused']],
    ['magpie_not_installed', '没有找到 Magpie；安装后回到Velloran重新检测', '', en['err.magpie_not_installed']],
    ['magpie_command_failed', 'Magpie provider 失败：bad key', ' bad key ', en['err.magpieCommandSaid'].replace('{line}', 'bad key')],
    ['magpie_command_failed', 'Magpie provider 失败', '', en['err.magpie_command_failed']],
    // Words are read from the code alone: the program's own texts under a general code
    // stay what they are, quoted inside a sentence that says what they are.
    ['operation_failed', '连不上Velloran网站，检查网络后重试', '', notTranslated('连不上Velloran网站，检查网络后重试')],
    ['operation_failed', ' 磁盘满了 ', '', notTranslated('磁盘满了')],
    ['operation_failed', '磁盘满了', 'Magpie 的话', notTranslated('磁盘满了')],
    ['quota_spent', '这个月的额度用完了', '', notTranslated('这个月的额度用完了')],
    [undefined, undefined, undefined, en['err.noReason']],
  ];
  inLocale('en', () => {
    for (const [code, message, detail, want] of cases) {
      assert.equal(i18n.localizeError(code, message, detail), want, `${code} / ${message} / ${detail}`);
    }
  });
  inLocale('ru', () => {
    assert.equal(i18n.localizeError('closed', '后端已关闭'), ru['err.closed']);
    assert.equal(i18n.localizeError('magpie_command_failed', 'x', 'bad key'), ru['err.magpieCommandSaid'].replace('{line}', 'bad key'));
  });
});

test('localizeFailure says a failure by its code in Chinese too, quoting the site\'s refusal and Magpie\'s line', () => {
  const cases = [
    ['site_unreachable', '连不上Velloran网站，检查网络后重试', '', zh['err.siteUnreachable']],
    ['keys_changed', '密钥分页在读取中发生变化，请重试', '', zh['err.keysChanged']],
    ['site_refused', '分组已停用', '分组已停用', '分组已停用'],
    ['site_refused', '', '', zh['err.siteUnusable']],
    ['magpie_command_failed', 'Magpie provider 失败：bad key', 'bad key', zh['err.magpieCommandSaid'].replace('{line}', 'bad key')],
    ['magpie_timed_out', 'Magpie chain 没有及时完成', '', zh['err.magpie_timed_out']],
    ['something_new', '新的说法', '', '新的说法'],
  ];
  for (const [code, message, detail, want] of cases) {
    assert.equal(i18n.localizeFailure(code, message, detail), want, `${code} / ${message}`);
  }
});

test('every error code the module knows has its own text', () => {
  const codes = Object.keys(zh).filter((k) => k.startsWith('err.') && /^err\.[a-z_]+$/.test(k));
  inLocale('ru', () => {
    for (const key of codes) {
      assert.equal(i18n.localizeError(key.slice(4).toUpperCase(), 'zh message'), ru[key], key);
    }
  });
});

test('localizeCodeCheck reads the code check by its reason and bonus', () => {
  const ok = (extra = {}) => ({ valid: true, message: '优惠码有效。', ...extra });
  const bad = (reason, message = '这个优惠码已过期。') => ({ valid: false, message, reason });
  assert.equal(i18n.localizeCodeCheck('promo', ok({ message: '优惠码有效，注册后送 $5.00 余额。', bonus: 5 })), '优惠码有效，注册后送 $5.00 余额。');
  assert.equal(i18n.localizeCodeCheck('promo', bad('', '')), zh['err.promo_code_invalid'], 'Chinese without a message');
  const cases = [
    ['invitation', ok(), en['login.inviteValid']],
    ['invitation', bad('invitation_code_invalid', '随便什么'), en['login.inviteInvalid']],
    ['promo', ok({ bonus: 5 }), en['login.promoValidBonus'].replace('{bonus}', '$5.00')],
    ['promo', ok({ bonus: 2.5 }), en['login.promoValidBonus'].replace('{bonus}', '$2.50')],
    ['promo', ok(), en['login.promoValid']],
    ['promo', bad('promo_code_expired'), en['err.promo_code_expired']],
    ['promo', bad('PROMO_CODE_ALREADY_USED'), en['err.promo_code_already_used']],
    ['promo', bad('promo_code_not_found'), en['err.promo_code_not_found']],
    ['promo', bad('SOMETHING_NEW', '站点自己的说法'), en['err.promo_code_invalid']],
    ['promo', bad('invalid_credentials'), en['err.promo_code_invalid'], 'only promotion reasons'],
    ['promo', bad(undefined, ''), en['err.promo_code_invalid']],
    ['promo', null, en['err.promo_code_invalid']],
  ];
  inLocale('en', () => {
    for (const [kind, answer, want, why] of cases) {
      assert.equal(i18n.localizeCodeCheck(kind, answer), want, why || `${kind} ${JSON.stringify(answer)}`);
    }
  });
});

test('closed sets sent as a code beside the text: sign-up notice, rate sources, price units, model notes', () => {
  const notSaved = '账号注册好了，也已登录，但没能保存登录状态（钥匙串锁着），下次打开 App 要重新登录。';
  assert.equal(i18n.localizeSignupNotice({ message: notSaved, notice: 'registered_not_saved' }), notSaved);
  assert.equal(i18n.localizePerUnit('image', '张'), '每张');
  assert.equal(i18n.localizePerUnit('', '千字'), '每千字');
  inLocale('en', () => {
    assert.equal(i18n.localizeSignupNotice({ message: notSaved, notice: 'registered_not_saved' }), en['login.registeredNotSaved']);
    assert.equal(i18n.localizeSignupNotice({ message: '别的消息' }), en['err.notTranslated'].replace('{message}', '别的消息'));
    assert.equal(i18n.localizeSignupNotice({}), '');
    assert.equal(i18n.localizeFxSource('site', '站点设定的汇率'), en['fx.siteFixed']);
    assert.equal(i18n.localizeFxSource('cfets', '中国外汇交易中心 人民币汇率中间价'), en['fx.cfets']);
    assert.equal(i18n.localizeFxSource('preview', '预览用的固定汇率'), en['fx.previewFixed']);
    assert.equal(i18n.localizeFxSource('', '某个新来源'), '某个新来源');
    assert.equal(i18n.localizeFxSource(undefined, undefined), '');
    assert.equal(i18n.localizePerUnit('second', '秒'), en['models.perSecond']);
    assert.equal(i18n.localizePerUnit('call', '次'), en['models.perCall']);
    assert.equal(i18n.localizePerUnit('', 'token'), 'per token');
    assert.equal(i18n.localizeModelNote('video_default', '未写时长按 8 秒计'), en['models.videoDefaultNote']);
    assert.equal(i18n.localizeModelNote('', '限时特价'), '限时特价');
    assert.equal(i18n.localizeModelNote('', ''), '');
    assert.equal(i18n.localizeModelNote(undefined, null), '');
  });
});

test('typography that keeps lines from breaking wrongly: Russian dashes never begin a line, Chinese sets Velloran apart', () => {
  const cases = [
    ['ru', / —/, 'a dash after a plain space can begin a line'],
    ['zh', /[\u4e00-\u9fff]Velloran|Velloran[\u4e00-\u9fff]/, 'Velloran written against Chinese text'],
  ];
  for (const [code, bad, why] of cases) {
    const found = Object.entries(CATALOGUES[code]).filter(([, text]) => bad.test(text)).map(([key]) => key);
    assert.deepEqual(found, [], `${code}: ${why}`);
  }
});
