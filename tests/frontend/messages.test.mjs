// The texts the pages still recognise by their wording (the program's own texts that
// arrive under a general code) must be texts the program still says: each one is
// looked up in the program's message tables, the headers src/**/*messages*.h.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { PROGRAM_TEXTS } from '../../frontend/i18n.js';
import zh from '../../frontend/locales/zh.js';

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');

function messageTables(dir = SRC) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...messageTables(full));
    else if (/messages.*\.h$/.test(entry.name)) found.push(full);
  }
  return found;
}

// The string constants of a header: every `= "..." "...";`, pieces joined as the
// compiler joins adjacent literals.
export function stringConstants(source) {
  const out = [];
  for (const m of source.matchAll(/=\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+);/g)) {
    const pieces = [...m[1].matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((p) => p[1].replace(/\\(["\\])/g, '$1'));
    out.push(pieces.join(''));
  }
  return out;
}

test('string constants are read whole, across adjacent literals', () => {
  const source = [
    'inline constexpr const char* kOne = "一";',
    'inline constexpr const char* kTwo =',
    '    "前半，" "后半";',
    'inline constexpr const char* kThree = "带 \\"引号\\" 的";',
    'inline constexpr int kNumber = 3;',
  ].join('\n');
  assert.deepEqual(stringConstants(source), ['一', '前半，后半', '带 "引号" 的']);
});

test('every text the pages recognise is still in the program\'s message tables', () => {
  const tables = messageTables();
  assert.ok(tables.length >= 2, `message tables found: ${tables.join(', ')}`);
  const said = new Set(tables.flatMap((file) => stringConstants(readFileSync(file, 'utf8'))));
  const gone = PROGRAM_TEXTS.filter((entry) => !said.has(entry.text)).map((entry) => entry.text);
  assert.deepEqual(gone, [], 'texts the program no longer says: drop them from PROGRAM_TEXTS or follow the new wording');
});

test('every recognised text leads to a text of the catalogue', () => {
  for (const { text, key } of PROGRAM_TEXTS) assert.ok(key in zh, `${text} -> ${key}`);
  const texts = PROGRAM_TEXTS.map((e) => e.text);
  assert.equal(new Set(texts).size, texts.length, 'a text is listed twice');
});
