// The mascot's geometry: one traced outline of a cat sitting on a ledge with its
// tail hanging down, posed by a handful of numbers and smoothed into cubic curves.
// Nothing here touches the page, so the drawing can be checked outside a browser.

// The drawing lives in a 108-unit box whose origin is (-6, -4).
export const BOX = Object.freeze({ x: -6, y: -4, size: 108 });
export const VIEW_BOX = `${BOX.x} ${BOX.y} ${BOX.size} ${BOX.size}`;

export const FPS = 10;

// Bottom of the bowl (the cat's body): the head scales about this point and the
// tail hangs from the joint on the same line.
const BOWL_X = 48;
const JOINT_Y = 70;
const TAIL_X = 61;
const TAIL_LEN = 28; // rest length of the tail below the joint
export const ANCHOR = Object.freeze({ bowlX: BOWL_X, jointY: JOINT_Y, tailX: TAIL_X });
const BLEND = 6; // head motion hands over to tail motion over this many units
const BEND = 18; // every pose bends its tail over this length
const STEP = 0.25; // spine walk step
const TURN_GAIN = 2.2; // a pose's turn is the tail's sway at the end of the bend, in these radians

export const POSES = Object.freeze({
  stand: Object.freeze({ dy: 0, sx: 1, sy: 1, turn: 0, shorten: 1, eyes: 1 }),
  swishL: Object.freeze({ dy: 0, sx: 1, sy: 1, turn: 0.24, shorten: 1, eyes: 1 }),
  swishR: Object.freeze({ dy: 0, sx: 1, sy: 1, turn: -0.18, shorten: 1, eyes: 1 }),
  crouch: Object.freeze({ dy: 6, sx: 1.04, sy: 0.94, turn: -0.1, shorten: 0.6, eyes: 1 }),
  lie: Object.freeze({ dy: 14, sx: 1.1, sy: 0.84, turn: 0, shorten: 0.18, eyes: 0.45 }),
});

const times = (pose, n) => Array.from({ length: n }, () => pose);

// Flipbooks: one pose per frame. `busy` loops; the others play once.
export const MOODS = Object.freeze({
  wake: Object.freeze(['lie', 'lie', 'crouch', 'crouch', 'stand', 'stand']),
  busy: Object.freeze(['stand', 'swishL', 'swishL', 'stand', 'swishR', 'swishR']),
  rest: Object.freeze(['stand', 'crouch', 'crouch', ...times('lie', 9), 'crouch', 'crouch', 'stand', 'stand']),
  flick: Object.freeze(['swishR', 'swishR', 'stand', 'swishL', 'stand']),
});

export const LOOPING = new Set(['busy']);

// The seed of a frame while a mood plays; seed 1 is the still drawing.
export const frameSeed = (frame) => (frame % 3) + 2;

// ---------------------------------------------------------------------------
// Small vector helpers

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
export const smoothstep = (e0, e1, v) => {
  const t = clamp01((v - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};
const dist = (a, b) => Math.hypot(b[0] - a[0], b[1] - a[1]);

// Shoelace sum with y pointing down: positive means clockwise on screen.
export function signedArea(points) {
  let s = 0;
  for (let i = 0; i < points.length; i++) {
    const [x1, y1] = points[i];
    const [x2, y2] = points[(i + 1) % points.length];
    s += x1 * y2 - x2 * y1;
  }
  return s / 2;
}

// Every ink shape is wound the same way, so where the tail runs into the body the
// non-zero rule simply fills both instead of punching a hole.
const clockwise = (points) => (signedArea(points) < 0 ? points.slice().reverse() : points);

// ---------------------------------------------------------------------------
// Centripetal Catmull-Rom

const EPS = 1e-6;

// Bezier control points of the segment p1 -> p2 of a centripetal Catmull-Rom spline
// (alpha 0.5: knots spaced by the square root of the chord, which never loops or
// overshoots at a sharp turn).
export function controls(p0, p1, p2, p3) {
  const d0 = Math.max(Math.sqrt(dist(p0, p1)), EPS);
  const d1 = Math.max(Math.sqrt(dist(p1, p2)), EPS);
  const d2 = Math.max(Math.sqrt(dist(p2, p3)), EPS);
  const c = [0, 0];
  const e = [0, 0];
  for (let k = 0; k < 2; k++) {
    const m1 = (p1[k] - p0[k]) / d0 - (p2[k] - p0[k]) / (d0 + d1) + (p2[k] - p1[k]) / d1;
    const m2 = (p2[k] - p1[k]) / d1 - (p3[k] - p1[k]) / (d1 + d2) + (p3[k] - p2[k]) / d2;
    c[k] = p1[k] + (m1 * d1) / 3;
    e[k] = p2[k] - (m2 * d1) / 3;
  }
  return [c, e];
}

const num = (v) => {
  const r = Math.round(v * 100) / 100;
  return Object.is(r, -0) ? '0' : String(r);
};

// A closed path through every point, as SVG path data.
export function closedPath(points) {
  const n = points.length;
  if (n < 3) return '';
  let d = `M${num(points[0][0])} ${num(points[0][1])}`;
  for (let i = 0; i < n; i++) {
    const p0 = points[(i - 1 + n) % n];
    const p1 = points[i];
    const p2 = points[(i + 1) % n];
    const p3 = points[(i + 2) % n];
    const [c, e] = controls(p0, p1, p2, p3);
    d += `C${num(c[0])} ${num(c[1])} ${num(e[0])} ${num(e[1])} ${num(p2[0])} ${num(p2[1])}`;
  }
  return d + 'Z';
}

function bezierPoint(a, c, e, b, t) {
  const u = 1 - t;
  return [
    u * u * u * a[0] + 3 * u * u * t * c[0] + 3 * u * t * t * e[0] + t * t * t * b[0],
    u * u * u * a[1] + 3 * u * u * t * c[1] + 3 * u * t * t * e[1] + t * t * t * b[1],
  ];
}

// The closed spline through the sketch points, resampled at an even spacing: the
// traced outline that poses move point by point.
export function resample(points, spacing) {
  const n = points.length;
  const fine = [];
  for (let i = 0; i < n; i++) {
    const p0 = points[(i - 1 + n) % n];
    const p1 = points[i];
    const p2 = points[(i + 1) % n];
    const p3 = points[(i + 2) % n];
    const [c, e] = controls(p0, p1, p2, p3);
    for (let s = 0; s < 24; s++) fine.push(bezierPoint(p1, c, e, p2, s / 24));
  }
  let total = 0;
  for (let i = 0; i < fine.length; i++) total += dist(fine[i], fine[(i + 1) % fine.length]);
  const count = Math.max(3, Math.round(total / spacing));
  const step = total / count;
  const out = [fine[0]];
  let want = step;
  let walked = 0;
  for (let i = 0; i < fine.length && out.length < count; i++) {
    const a = fine[i];
    const b = fine[(i + 1) % fine.length];
    const len = dist(a, b);
    while (walked + len >= want && out.length < count) {
      const t = (want - walked) / len;
      out.push([a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t]);
      want += step;
    }
    walked += len;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The sketch (hand-placed points; the spline makes the curves)

// Ears, round head, a slight neck, haunches, and a flat seat on JOINT_Y.
const BODY_SKETCH = [
  [24.6, 1.6], // left ear tip
  [31.4, 9.2],
  [39.4, 11.4],
  [48, 11.8],
  [56.6, 11.4],
  [64.6, 9.2],
  [71.4, 1.6], // right ear tip
  [74.2, 13.6],
  [76.2, 24.4],
  [74.6, 34.6],
  [69.4, 42.4],
  [65.2, 46.6],
  [69.8, 52.6],
  [74.4, 60.4],
  [73.6, 67],
  [67.4, 69.8],
  [56, 70],
  [40, 70],
  [28.6, 69.8],
  [22.4, 67],
  [21.6, 60.4],
  [26.2, 52.6],
  [30.8, 46.6],
  [26.6, 42.4],
  [21.4, 34.6],
  [19.8, 24.4],
  [21.8, 13.6],
];

// The tail's centre line in rest coordinates: (offset across, length below the
// joint). It starts inside the body and ends in a small hook to the right.
const TAIL_LINE = [
  [0, -6],
  [0, 0],
  [0.2, 9],
  [0.6, 17],
  [2.2, 22.6],
  [5.6, 26],
  [9.6, 25.6],
  [11.8, 22.4],
];
const TAIL_WIDTH = (s) => 6.4 - 1.6 * smoothstep(-6, TAIL_LEN, s);

// Eyes and the face line are cut out of the ink. The small variant (the 20px
// header mark) gets rounder eyes and a bolder mouth so they survive at that size.
const FACE = {
  large: { eyes: [[38.4, 29.4], [57.6, 29.4]], rx: 3.6, ry: 5, tilt: 0.18, mouth: 1.3 },
  small: { eyes: [[37.4, 29.2], [58.6, 29.2]], rx: 5.2, ry: 6.6, tilt: 0.12, mouth: 3 },
};

function offsetLine(line, width) {
  // Left and right edges of the tail, then a round cap, as one closed ring.
  const n = line.length;
  const dense = [];
  for (let i = 0; i < n - 1; i++) {
    const p0 = line[Math.max(0, i - 1)];
    const p1 = line[i];
    const p2 = line[i + 1];
    const p3 = line[Math.min(n - 1, i + 2)];
    const [c, e] = controls(p0, p1, p2, p3);
    for (let s = 0; s < 8; s++) dense.push(bezierPoint(p1, c, e, p2, s / 8));
  }
  dense.push(line[n - 1]);
  const left = [];
  const right = [];
  for (let i = 0; i < dense.length; i++) {
    const a = dense[Math.max(0, i - 1)];
    const b = dense[Math.min(dense.length - 1, i + 1)];
    const len = Math.max(dist(a, b), EPS);
    const nx = (b[1] - a[1]) / len;
    const ny = -(b[0] - a[0]) / len;
    const half = width(dense[i][1]) / 2;
    left.push([dense[i][0] + nx * half, dense[i][1] + ny * half]);
    right.push([dense[i][0] - nx * half, dense[i][1] - ny * half]);
  }
  const last = dense[dense.length - 1];
  const prev = dense[dense.length - 2];
  const ang = Math.atan2(last[1] - prev[1], last[0] - prev[0]);
  const half = width(last[1]) / 2;
  const cap = [];
  for (let k = 1; k < 6; k++) {
    const a = ang - Math.PI / 2 + (Math.PI * k) / 6;
    cap.push([last[0] + Math.cos(a) * half, last[1] + Math.sin(a) * half]);
  }
  return [...left, ...cap, ...right.reverse()];
}

function tailRing() {
  // Rest coordinates (u across, s along) -> drawing coordinates.
  const ring = offsetLine(TAIL_LINE, TAIL_WIDTH).map(([u, s]) => [TAIL_X + u, JOINT_Y + s]);
  return ring;
}

function ellipse(cx, cy, rx, ry, tilt, count = 14) {
  const pts = [];
  for (let i = 0; i < count; i++) {
    const a = (i / count) * Math.PI * 2;
    const x = Math.cos(a) * rx;
    const y = Math.sin(a) * ry;
    pts.push([cx + x * Math.cos(tilt) - y * Math.sin(tilt), cy + x * Math.sin(tilt) + y * Math.cos(tilt)]);
  }
  return pts;
}

// A soft "w" under the nose as a thin closed band.
function mouth(width) {
  const line = [
    [43, 39.4],
    [45.6, 41.6],
    [48, 40],
    [50.4, 41.6],
    [53, 39.4],
  ];
  return offsetLine(line, () => width);
}

// Traced once: the ink (body and tail) and the cut-outs of both sizes.
export const TRACE = Object.freeze({
  body: clockwise(resample(BODY_SKETCH, 3.2)),
  tail: clockwise(tailRing()),
});

// ---------------------------------------------------------------------------
// Posing

function headMove(p, pose) {
  return [BOWL_X + (p[0] - BOWL_X) * pose.sx, JOINT_Y + (p[1] - JOINT_Y) * pose.sy + pose.dy];
}

// Walks the posed tail spine once per pose; the table maps rest length to the
// point and heading there.
function spine(pose) {
  const root = headMove([TAIL_X, JOINT_Y], pose);
  const table = [{ x: root[0], y: root[1], th: 0 }];
  const ease = 6;
  let x = root[0];
  let y = root[1];
  const end = TAIL_LEN + 8;
  for (let a = 0; a < end; a += STEP) {
    const th = pose.turn * TURN_GAIN * smoothstep(0, BEND, a + STEP / 2);
    // Only the middle of the tail gets shorter; its root and tip keep their length.
    const middle = smoothstep(0, ease, a) * smoothstep(0, ease, TAIL_LEN - a);
    const len = STEP * (1 - (1 - pose.shorten) * middle);
    x += Math.sin(th) * len;
    y += Math.cos(th) * len;
    table.push({ x, y, th });
  }
  return table;
}

function stemMove(p, walk) {
  const s = p[1] - JOINT_Y;
  const u = p[0] - TAIL_X;
  const f = Math.max(0, s) / STEP;
  const i = Math.min(Math.floor(f), walk.length - 2);
  const t = Math.min(f - i, 1);
  const a = walk[i];
  const b = walk[i + 1];
  const x = a.x + (b.x - a.x) * t;
  const y = a.y + (b.y - a.y) * t;
  const th = a.th + (b.th - a.th) * t;
  // Across the spine: at heading 0 "across" is +x.
  return [x + u * Math.cos(th), y - u * Math.sin(th)];
}

export function posePoint(p, pose, walk = spine(pose)) {
  const s = p[1] - JOINT_Y;
  if (s <= 0) return headMove(p, pose);
  const stem = stemMove(p, walk);
  if (s >= BLEND) return stem;
  const w = smoothstep(0, BLEND, s);
  const head = headMove(p, pose);
  return [head[0] + (stem[0] - head[0]) * w, head[1] + (stem[1] - head[1]) * w];
}

// ---------------------------------------------------------------------------
// Shimmer

// A small 32-bit generator (mulberry32): the same seed always draws the same ink.
export function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const SHIMMER = Object.freeze({ period: 9, amplitude: 0.28 });

// Smooth value noise that repeats every `period` lattice steps.
export function valueNoise(lattice) {
  const n = lattice.length;
  return (t) => {
    const i = Math.floor(t);
    const f = t - i;
    const a = lattice[((i % n) + n) % n];
    const b = lattice[(((i + 1) % n) + n) % n];
    const s = f * f * (3 - 2 * f);
    return a + (b - a) * s;
  };
}

function shimmer(points, next) {
  const lattice = Array.from({ length: SHIMMER.period }, () => next() * 2 - 1);
  const noise = valueNoise(lattice);
  const n = points.length;
  // Spread one period of the noise over a few lattice steps per shape, so long
  // shapes wobble more often than short ones.
  const perPoint = SHIMMER.period / Math.max(n / 3, 1);
  return points.map((p, i) => {
    const a = points[(i - 1 + n) % n];
    const b = points[(i + 1) % n];
    const len = Math.max(dist(a, b), EPS);
    const nx = (b[1] - a[1]) / len;
    const ny = -(b[0] - a[0]) / len;
    const d = SHIMMER.amplitude * noise(i * perPoint);
    return [p[0] + nx * d, p[1] + ny * d];
  });
}

// ---------------------------------------------------------------------------
// Drawings

function faceCuts(pose, small) {
  const face = small ? FACE.small : FACE.large;
  const cuts = face.eyes.map(([cx, cy], k) => {
    const c = headMove([cx, cy], pose);
    const tilt = k === 0 ? face.tilt : -face.tilt;
    const ry = Math.max(face.ry * pose.eyes * pose.sy, 0.6);
    return ellipse(c[0], c[1], face.rx * pose.sx, ry, tilt);
  });
  cuts.push(mouth(face.mouth).map((p) => headMove(p, pose)));
  return cuts;
}

// One frame: `ink` is filled with the text colour, `cut` is masked out of it.
// Seed 1 is the still drawing; 2 to 4 shimmer.
export function drawing(poseName, seed = 1, small = false) {
  const pose = POSES[poseName] || POSES.stand;
  const walk = spine(pose);
  let shapes = [TRACE.body, TRACE.tail].map((shape) => shape.map((p) => posePoint(p, pose, walk)));
  let cuts = faceCuts(pose, small);
  if (seed !== 1) {
    const next = rng(seed);
    shapes = shapes.map((shape) => shimmer(shape, next));
    cuts = cuts.map((shape) => shimmer(shape, next));
  }
  return {
    ink: shapes.map(closedPath).join(''),
    cut: cuts.map(closedPath).join(''),
  };
}

const cache = new Map();

// Drawings are cached by pose, seed and size: a playing mood only ever needs a
// few dozen of them.
export function cachedDrawing(poseName, seed = 1, small = false) {
  const key = `${poseName}|${seed}|${small ? 's' : 'l'}`;
  let d = cache.get(key);
  if (!d) {
    d = drawing(poseName, seed, small);
    cache.set(key, d);
  }
  return d;
}

export const cacheSize = () => cache.size;
