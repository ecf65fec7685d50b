// The mascot on the page: markup for a mark, and a small flipbook player that
// redraws a mark ten times a second while a mood plays. While the page is hidden
// no mark ticks: a playing mark pauses on its current frame and goes on from there
// when the page shows again.
import { MOODS, LOOPING, FPS, VIEW_BOX, BOX, cachedDrawing, frameSeed } from './cat-shape.js';

let marks = 0;

// A mark: ink filled with the current text colour, with the face masked out so
// the cat sits on any background. `small` is the 20px header variant.
export function markHTML(small = false) {
  const id = `cat-cut-${++marks}`;
  const d = cachedDrawing('stand', 1, small);
  const box = `x="${BOX.x}" y="${BOX.y}" width="${BOX.size}" height="${BOX.size}"`;
  return (
    `<span class="cat${small ? ' cat-sm' : ''}" data-cat="${small ? 's' : 'l'}" aria-hidden="true">` +
    `<svg viewBox="${VIEW_BOX}" focusable="false"><defs><mask id="${id}" maskUnits="userSpaceOnUse" ${box}>` +
    `<rect ${box} fill="#fff"/><path class="cat-cut" fill="#000" d="${d.cut}"/></mask></defs>` +
    `<path class="cat-ink" fill="currentColor" mask="url(#${id})" d="${d.ink}"/></svg></span>`
  );
}

// Each playing mark keeps { mood, frame, timer, then, rest, frames, looping } here.
const players = new WeakMap();
// Marks whose player stopped ticking because the page was hidden.
const paused = new Set();
let watching = false;

function pageHidden() {
  return typeof document !== 'undefined' && document.hidden === true;
}

function startTicking(mark, p) {
  p.timer = setInterval(() => tick(mark, p), 1000 / FPS);
}

function pause(mark, p) {
  clearInterval(p.timer);
  p.timer = 0;
  paused.add(mark);
  watchVisibility();
}

function resumeAll() {
  if (pageHidden()) return;
  for (const mark of paused) {
    const p = players.get(mark);
    if (p && !p.timer && mark.isConnected) startTicking(mark, p);
  }
  paused.clear();
}

function watchVisibility() {
  if (watching || typeof document === 'undefined' || typeof document.addEventListener !== 'function') return;
  watching = true;
  document.addEventListener('visibilitychange', resumeAll);
}

function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function paint(mark, pose, seed) {
  const d = cachedDrawing(pose, seed, mark.dataset.cat === 's');
  const ink = mark.querySelector('.cat-ink');
  const cut = mark.querySelector('.cat-cut');
  if (ink) ink.setAttribute('d', d.ink);
  if (cut) cut.setAttribute('d', d.cut);
}

function stop(mark) {
  const p = players.get(mark);
  if (p) clearInterval(p.timer);
  players.delete(mark);
  paused.delete(mark);
}

export function mood(mark) {
  return (mark && players.get(mark)?.mood) || '';
}

// Plays a mood on a mark. A one-off mood ends on the stand pose and then calls
// `then`; `busy` loops and calls `then` at the end of every loop. Without a mood,
// or when the system asks for reduced motion, the mark shows the still pose (and
// a one-off mood's `then` still runs).
export function play(mark, name, then) {
  if (!mark) return;
  stop(mark);
  const frames = MOODS[name];
  const looping = LOOPING.has(name);
  if (!frames || reducedMotion()) {
    paint(mark, 'stand', 1);
    // A looping mood is still "running" so that wag() does not restart it.
    if (frames && looping) players.set(mark, { mood: name, frame: 0, timer: 0, then });
    else if (then) then();
    return;
  }
  const p = { mood: name, frame: 0, timer: 0, then, rest: false, frames, looping };
  players.set(mark, p);
  paint(mark, frames[0], frameSeed(0));
  if (pageHidden()) pause(mark, p);
  else startTicking(mark, p);
}

function tick(mark, p) {
  const { frames, looping } = p;
  if (!mark.isConnected) {
    stop(mark);
    return;
  }
  if (pageHidden()) {
    pause(mark, p);
    return;
  }
  p.frame += 1;
  if (p.frame < frames.length) {
    paint(mark, frames[p.frame], frameSeed(p.frame));
    return;
  }
  if (looping) {
    p.frame = 0;
    if (p.rest) {
      // settle() asked for a rest: the current swish is finished now.
      rest(mark);
      return;
    }
    paint(mark, frames[0], frameSeed(0));
    if (p.then) p.then();
    return;
  }
  stop(mark);
  paint(mark, 'stand', 1);
  if (p.then) p.then();
}

function rest(mark) {
  play(mark, 'rest', () => wag(mark));
}

// Starts the busy mood unless it is already running.
export function wag(mark) {
  if (!mark) return;
  if (players.get(mark)?.mood === 'busy') return;
  play(mark, 'busy');
}

// Work is done: a busy mark finishes its current loop, rests, then wags again;
// any other mark rests at once.
export function settle(mark) {
  if (!mark) return;
  const p = players.get(mark);
  if (p && p.mood === 'busy' && (p.timer || paused.has(mark))) {
    p.rest = true;
    return;
  }
  if (p && p.mood === 'rest') return;
  rest(mark);
}

// The first draw of a window: the cat gets up, then keeps its tail going.
export function wake(mark) {
  play(mark, 'wake', () => wag(mark));
}
