import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  ANCHOR,
  POSES,
  MOODS,
  LOOPING,
  TRACE,
  SHIMMER,
  controls,
  closedPath,
  resample,
  signedArea,
  posePoint,
  drawing,
  cachedDrawing,
  frameSeed,
  rng,
  valueNoise,
} from '../../frontend/cat-shape.js';

// Pulls the numbers out of path data: [x, y, x, y, ...].
const numbers = (d) => (d.match(/-?\d+(?:\.\d+)?/g) || []).map(Number);

describe('centripetal Catmull-Rom', () => {
  test('the closed path starts at the first point and ends every segment on the next point', () => {
    const pts = [
      [0, 0],
      [10, 0],
      [10, 10],
      [0, 10],
    ];
    const d = closedPath(pts);
    assert.match(d, /^M0 0C/);
    assert.match(d, /Z$/);
    const segs = d.slice(1, -1).split('C').slice(1).map(numbers);
    assert.equal(segs.length, pts.length);
    segs.forEach((s, i) => assert.deepEqual(s.slice(4), pts[(i + 1) % pts.length]));
  });

  test('evenly spaced points on a line give control points on that line', () => {
    const [c, e] = controls([0, 0], [2, 2], [4, 4], [6, 6]);
    assert.ok(Math.abs(c[0] - c[1]) < 1e-9 && Math.abs(e[0] - e[1]) < 1e-9);
    assert.ok(c[0] > 2 && c[0] < e[0] && e[0] < 4);
  });

  test('a sharp turn with uneven spacing does not overshoot the corner', () => {
    // Long leg, then a tiny hook: uniform Catmull-Rom would swing past the corner.
    const cases = [
      [[-20, 0], [0, 0], [0.5, 0.5], [0.5, 20]],
      [[0, -30], [0, 0], [1, 0], [1, 1]],
      [[50, 50], [0, 0], [0.2, 0], [0.2, -40]],
    ];
    for (const [p0, p1, p2, p3] of cases) {
      const [c, e] = controls(p0, p1, p2, p3);
      const xs = [p1[0], p2[0]];
      const ys = [p1[1], p2[1]];
      const slack = 0.5 * Math.hypot(p2[0] - p1[0], p2[1] - p1[1]);
      for (const q of [c, e]) {
        assert.ok(q[0] >= Math.min(...xs) - slack && q[0] <= Math.max(...xs) + slack, `x ${q} for ${[p0, p1, p2, p3]}`);
        assert.ok(q[1] >= Math.min(...ys) - slack && q[1] <= Math.max(...ys) + slack, `y ${q} for ${[p0, p1, p2, p3]}`);
      }
    }
  });

  test('coincident points do not produce NaN', () => {
    const d = closedPath([
      [1, 1],
      [1, 1],
      [5, 1],
      [5, 5],
    ]);
    assert.doesNotMatch(d, /NaN|Infinity/);
  });

  test('resampling a closed spline keeps an even spacing', () => {
    const square = [
      [0, 0],
      [40, 0],
      [40, 40],
      [0, 40],
    ];
    const pts = resample(square, 4);
    const gaps = pts.map((p, i) => Math.hypot(pts[(i + 1) % pts.length][0] - p[0], pts[(i + 1) % pts.length][1] - p[1]));
    const min = Math.min(...gaps);
    const max = Math.max(...gaps);
    assert.ok(pts.length > 30);
    assert.ok(max - min < 0.6, `gaps from ${min} to ${max}`);
  });
});

describe('the traced outline', () => {
  test('every ink shape is wound the same way and lies inside the 108-unit box', () => {
    for (const shape of [TRACE.body, TRACE.tail]) {
      assert.ok(signedArea(shape) > 0);
      for (const [x, y] of shape) {
        assert.ok(x > -6 && x < 102 && y > -4 && y < 104, `${x},${y}`);
      }
    }
  });

  test('every pose stays inside the box', () => {
    for (const name of Object.keys(POSES)) {
      for (const seed of [1, 2, 3, 4]) {
        const xs = numbers(drawing(name, seed).ink);
        for (let i = 0; i < xs.length; i += 2) {
          assert.ok(xs[i] > -6 && xs[i] < 102 && xs[i + 1] > -4 && xs[i + 1] < 104, `${name}/${seed}: ${xs[i]},${xs[i + 1]}`);
        }
      }
    }
  });
});

describe('poses', () => {
  const tip = (pose) => {
    // The tail point farthest below the joint at rest.
    const rest = TRACE.tail.reduce((a, b) => (b[1] > a[1] ? b : a));
    return posePoint(rest, POSES[pose]);
  };

  test('standing leaves every point where it was traced', () => {
    for (const p of [...TRACE.body, ...TRACE.tail]) {
      const q = posePoint(p, POSES.stand);
      assert.ok(Math.hypot(q[0] - p[0], q[1] - p[1]) < 1e-6, `${p} moved to ${q}`);
    }
  });

  test('the head scales about the bowl bottom and drops', () => {
    const { bowlX: bx, jointY: by } = ANCHOR;
    const cases = [
      ['crouch', [bx, by], [bx, by + 6]],
      ['lie', [bx, by], [bx, by + 14]],
      ['lie', [bx + 10, by - 10], [bx + 10 * 1.1, by - 10 * 0.84 + 14]],
      ['crouch', [bx - 20, by - 40], [bx - 20 * 1.04, by - 40 * 0.94 + 6]],
    ];
    for (const [pose, p, want] of cases) {
      const q = posePoint(p, POSES[pose]);
      assert.ok(Math.abs(q[0] - want[0]) < 1e-9 && Math.abs(q[1] - want[1]) < 1e-9, `${pose} ${p} -> ${q}`);
    }
  });

  test('the two swishes turn the tail to opposite sides', () => {
    const stand = tip('stand');
    const left = tip('swishL');
    const right = tip('swishR');
    assert.ok(left[0] > stand[0] + 2, `swishL tip ${left} vs ${stand}`);
    assert.ok(right[0] < stand[0] - 2, `swishR tip ${right} vs ${stand}`);
  });

  test('a shortened tail keeps its root on the body and ends higher', () => {
    const root = posePoint([ANCHOR.tailX, ANCHOR.jointY + 0.01], POSES.lie);
    const headRoot = posePoint([ANCHOR.tailX, ANCHOR.jointY], POSES.lie);
    assert.ok(Math.hypot(root[0] - headRoot[0], root[1] - headRoot[1]) < 0.05);
    const lieTip = tip('lie');
    const standTip = tip('stand');
    // Dropped by 14 but much shorter, so the tip ends above where it hung.
    assert.ok(lieTip[1] < standTip[1], `${lieTip} vs ${standTip}`);
  });

  test('crossing the joint moves points smoothly in every pose', () => {
    for (const [name, pose] of Object.entries(POSES)) {
      const x = ANCHOR.tailX + 2;
      let prev = posePoint([x, ANCHOR.jointY - 4], pose);
      for (let y = ANCHOR.jointY - 3.95; y <= ANCHOR.jointY + 10; y += 0.05) {
        const q = posePoint([x, y], pose);
        assert.ok(Math.hypot(q[0] - prev[0], q[1] - prev[1]) < 0.2, `${name} jumps at ${y}`);
        prev = q;
      }
    }
  });

  test('eyes narrow when the cat lies down', () => {
    const eyeHeight = (pose) => {
      const cut = numbers(drawing(pose, 1).cut);
      // The first shape is the left eye: 14 segments after the move.
      const ys = [];
      for (let i = 1; i < 2 + 14 * 6; i += 2) ys.push(cut[i]);
      return Math.max(...ys) - Math.min(...ys);
    };
    assert.ok(eyeHeight('lie') < eyeHeight('stand') * 0.5);
  });
});

describe('moods', () => {
  test('flipbooks name existing poses and have the documented lengths', () => {
    const lengths = { wake: 6, busy: 6, rest: 16, flick: 5 };
    for (const [mood, frames] of Object.entries(MOODS)) {
      assert.equal(frames.length, lengths[mood], mood);
      for (const f of frames) assert.ok(POSES[f], `${mood}: ${f}`);
    }
    assert.deepEqual([...LOOPING], ['busy']);
    assert.equal(MOODS.rest.filter((p) => p === 'lie').length, 9);
  });

  test('playing frames cycle through seeds 2, 3 and 4', () => {
    assert.deepEqual([0, 1, 2, 3, 4, 5, 6].map(frameSeed), [2, 3, 4, 2, 3, 4, 2]);
  });
});

describe('shimmer', () => {
  test('the generator is deterministic per seed and stays in [0, 1)', () => {
    const a = rng(7);
    const b = rng(7);
    const c = rng(8);
    const xs = Array.from({ length: 200 }, () => a());
    assert.deepEqual(xs, Array.from({ length: 200 }, () => b()));
    assert.notDeepEqual(xs.slice(0, 5), Array.from({ length: 5 }, () => c()));
    assert.ok(xs.every((x) => x >= 0 && x < 1));
  });

  test('value noise repeats with its period and passes through its lattice', () => {
    const lattice = [0.5, -0.25, 1, -1, 0, 0.75, -0.5, 0.25, 0.1];
    const noise = valueNoise(lattice);
    for (const t of [0, 0.3, 2.5, 7.9, 8.6]) {
      assert.ok(Math.abs(noise(t) - noise(t + SHIMMER.period)) < 1e-12);
    }
    lattice.forEach((v, i) => assert.equal(noise(i), v));
    assert.ok(Math.abs(noise(8.5) - (lattice[8] + lattice[0]) / 2) < 1e-12);
  });

  test('a drawing is the same for the same pose, seed and size, and differs across seeds', () => {
    for (const small of [false, true]) {
      const seeds = [1, 2, 3, 4].map((s) => drawing('swishL', s, small));
      const again = [1, 2, 3, 4].map((s) => drawing('swishL', s, small));
      assert.deepEqual(seeds, again);
      const inks = new Set(seeds.map((d) => d.ink));
      assert.equal(inks.size, 4);
    }
  });

  test('seed 1 is the still drawing: the posed outline without displacement', () => {
    const still = drawing('stand', 1).ink;
    const plain = [TRACE.body, TRACE.tail].map(closedPath).join('');
    assert.equal(still, plain);
  });

  test('the shimmer moves the outline points by at most its amplitude', () => {
    // The end point of every curve segment is an outline point.
    const ends = (d) =>
      d
        .split(/[MCZ]/)
        .filter(Boolean)
        .map((seg) => numbers(seg).slice(-2));
    const still = ends(drawing('crouch', 1).ink);
    for (const seed of [2, 3, 4]) {
      const moved = ends(drawing('crouch', seed).ink);
      assert.equal(moved.length, still.length);
      const shifts = still.map((p, i) => Math.hypot(moved[i][0] - p[0], moved[i][1] - p[1]));
      assert.ok(Math.max(...shifts) <= SHIMMER.amplitude + 0.011, `seed ${seed} moved ${Math.max(...shifts)}`);
      assert.ok(shifts.filter((s) => s > 0.05).length > still.length / 4, `seed ${seed} barely moves`);
    }
  });

  test('the small variant cuts a bolder face', () => {
    assert.notEqual(drawing('stand', 1, true).cut, drawing('stand', 1, false).cut);
    assert.equal(drawing('stand', 1, true).ink, drawing('stand', 1, false).ink);
  });

  test('cached drawings are reused', () => {
    const a = cachedDrawing('lie', 3, true);
    assert.equal(cachedDrawing('lie', 3, true), a);
    assert.notEqual(cachedDrawing('lie', 3, false), a);
  });
});
