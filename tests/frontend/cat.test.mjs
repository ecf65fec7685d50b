import { test, mock, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

// The player reads document.hidden and listens for visibilitychange; marks only need
// isConnected, dataset and the two paths it redraws.
const listeners = [];
globalThis.document = {
  hidden: false,
  addEventListener: (type, fn) => listeners.push([type, fn]),
};

const { play, wag, settle, mood } = await import('../../frontend/cat.js');

function fakeMark() {
  const ink = { d: '', setAttribute: (_, v) => (ink.d = v) };
  const cut = { setAttribute: () => {} };
  let paints = 0;
  return {
    isConnected: true,
    dataset: { cat: 'l' },
    querySelector: (sel) => {
      if (sel === '.cat-ink') {
        paints += 1;
        return ink;
      }
      return cut;
    },
    paints: () => paints,
  };
}

function setHidden(hidden) {
  document.hidden = hidden;
  for (const [type, fn] of listeners) if (type === 'visibilitychange') fn();
}

beforeEach(() => {
  mock.timers.enable({ apis: ['setInterval'] });
  document.hidden = false;
});
afterEach(() => mock.timers.reset());

test('a looping mood stops ticking while the page is hidden and goes on when it shows', () => {
  const mark = fakeMark();
  wag(mark);
  mock.timers.tick(1000);
  const visible = mark.paints();
  assert.ok(visible >= 10, `painted ${visible} times in a visible second`);

  setHidden(true);
  mock.timers.tick(100); // the first tick after hiding notices and stops
  const atHide = mark.paints();
  mock.timers.tick(60_000);
  assert.equal(mark.paints(), atHide, 'no redraw while hidden');
  assert.equal(mood(mark), 'busy', 'the mood is kept while paused');

  setHidden(false);
  mock.timers.tick(1000);
  assert.ok(mark.paints() >= atHide + 10, 'ticks again once visible');
});

test('a mood started while hidden waits for the page to show', () => {
  document.hidden = true;
  const mark = fakeMark();
  let done = false;
  play(mark, 'wake', () => (done = true));
  const first = mark.paints();
  mock.timers.tick(10_000);
  assert.equal(mark.paints(), first);
  assert.equal(done, false);
  setHidden(false);
  mock.timers.tick(2_000);
  assert.equal(done, true, 'the one-off mood finished after the page showed');
});

test('settling a paused busy mark waits for its loop instead of restarting it', () => {
  const mark = fakeMark();
  wag(mark);
  setHidden(true);
  mock.timers.tick(100);
  settle(mark);
  assert.equal(mood(mark), 'busy', 'still the paused busy loop, resting after it');
  setHidden(false);
  mock.timers.tick(1_000);
  assert.equal(mood(mark), 'rest');
});
