// The pages say every failure by its code: each code the program can send (the
// enumerators of app::FaultCode, read from src/app/fault.h) has a text in every
// language, and every code the pages word is one the program still sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { FAILURE_CODES, failureKey, localizeFailure, setLocale } from '../../frontend/i18n.js';
import zh from '../../frontend/locales/zh.js';
import en from '../../frontend/locales/en.js';
import ru from '../../frontend/locales/ru.js';

const FAULT_H = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/app/fault.h');

// The JSON names of a FaultCode header: every EnumName{code, "name"} of its enumNames.
export function faultCodes(source) {
  const body = /enumNames\(FaultCode\)[\s\S]*?return std::array\{([\s\S]*?)\};/.exec(source);
  if (!body) return [];
  return [...body[1].matchAll(/EnumName\{\s*(\w+)\s*,\s*"([^"]*)"\s*\}/g)].map((m) => m[2]);
}

// The code that has no words of its own: the service's text is all there is to say.
const WORDLESS = new Set(['operation_failed']);
const HAN = /[\u4e00-\u9fff]/;

test('fault codes are read from the header\'s names, not its enumerators', () => {
  const source = [
    'enum class FaultCode { one, two };',
    'constexpr auto enumNames(FaultCode) {',
    '  using enum FaultCode;',
    '  return std::array{',
    '      EnumName{one, "one"},',
    '      EnumName{two,',
    '               "second_name"},',
    '  };',
    '}',
    'constexpr auto enumNames(Other) { return std::array{EnumName{x, "x"}}; }',
  ].join('\n');
  assert.deepEqual(faultCodes(source), ['one', 'second_name']);
});

const codes = faultCodes(readFileSync(FAULT_H, 'utf8'));

test('every code the program sends is said in every language, never in Chinese outside Chinese', () => {
  assert.ok(codes.includes('operation_failed') && codes.includes('site_refused'), `codes read: ${codes.join(', ')}`);
  const missing = codes.filter((code) => !WORDLESS.has(code) && !failureKey(code));
  assert.deepEqual(missing, [], 'codes the pages do not word');
  for (const code of codes.filter((c) => !WORDLESS.has(c))) {
    const key = failureKey(code);
    for (const [lang, cat] of Object.entries({ zh, en, ru })) assert.ok(key in cat, `${lang} lacks ${key} (${code})`);
  }
  try {
    for (const lang of ['en', 'ru']) {
      setLocale(lang);
      for (const code of codes) {
        if (WORDLESS.has(code)) continue;
        const text = localizeFailure(code, '服务的中文说明');
        assert.doesNotMatch(text, HAN, `${lang}: ${code} says ${text}`);
      }
    }
  } finally {
    setLocale('zh');
  }
});

test('every code the pages word is one the program sends', () => {
  const sent = new Set(codes);
  assert.deepEqual(FAILURE_CODES.filter((code) => !sent.has(code)), []);
});
