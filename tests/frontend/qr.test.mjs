// The deposit panel's QR encoder against codes made by an independent encoder.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { encodeQR, qrSVG, capacity } from '../../frontend/qr.js';
import { VECTORS } from './qr-vectors.mjs';

function unhex(rows) {
  const size = rows.length;
  return rows.map((h) =>
    Array.from({ length: size }, (_, x) => ((parseInt(h[x >> 2], 16) >> (3 - (x & 3))) & 1) === 1),
  );
}

// The level and mask a code says it uses, read from its first copy of the format bits.
function formatOf(modules) {
  const at = (x, y) => (modules[y][x] ? 1 : 0);
  const bits = [];
  for (let i = 0; i <= 5; i++) bits.push(at(8, i));
  bits.push(at(8, 7), at(8, 8), at(7, 8));
  for (let i = 9; i < 15; i++) bits.push(at(14 - i, 8));
  const word = bits.reduce((acc, b, i) => acc | (b << i), 0) ^ 0x5412;
  return { level: word >> 13, mask: (word >> 10) & 7 };
}

test('codes match the reference encoder module for module, under the mask it chose', () => {
  for (const v of VECTORS) {
    const want = unhex(v.rows);
    const { level, mask } = formatOf(want);
    assert.equal(level, 0, `${v.name}: the reference is level M`);
    const got = encodeQR(v.text, { mask });
    assert.ok(got, v.name);
    assert.equal(got.size, want.length, `${v.name}: size`);
    assert.equal(got.version, (want.length - 17) / 4, `${v.name}: version`);
    assert.deepEqual(got.modules, want, v.name);
  }
});

test('the chosen mask is the one written into the code, and the code is otherwise the same', () => {
  for (const v of VECTORS) {
    const auto = encodeQR(v.text);
    assert.deepEqual(formatOf(auto.modules), { level: 0, mask: auto.mask }, v.name);
    assert.deepEqual(auto.modules, encodeQR(v.text, { mask: auto.mask }).modules, v.name);
  }
});

test('the smallest version that holds the bytes; nothing for empty or oversized texts', () => {
  assert.equal(encodeQR('x'.repeat(capacity(1))).version, 1);
  assert.equal(encodeQR('x'.repeat(capacity(1) + 1)).version, 2);
  assert.equal(capacity(10), 213);
  assert.equal(encodeQR('x'.repeat(213)).version, 10);
  assert.equal(encodeQR('x'.repeat(214)), null);
  // Three bytes per Chinese character: 72 characters are 216 bytes.
  assert.equal(encodeQR('充'.repeat(72)), null);
  assert.equal(encodeQR(''), null);
  assert.equal(encodeQR(null), null);
});

test('the drawing has a quiet zone, a light ground and a label without markup', () => {
  const svg = qrSVG('TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE', { size: 136, label: 'Deposit "QR" <code>' });
  assert.match(svg, /viewBox="0 0 37 37"/); // version 3 (29 modules) and 4 on each side
  assert.match(svg, /width="136" height="136"/);
  assert.match(svg, /aria-label="Deposit QR code"/);
  assert.match(svg, /<rect width="37" height="37" fill="#fff"\/>/);
  // The top-left finder's corner sits just inside the quiet zone.
  assert.match(svg, /d="M4 4h1v1h-1z/);
  assert.equal(qrSVG(''), '');
});
