// How to finish a hand-off inside Cherry Studio: plain steps for its 1.x versions,
// a six-step picture guide for the others. The pictures hold no words, so the step's
// text beside them (and as their alternative text) is all that needs a language.
import { esc } from './base.js';
import { t } from './i18n.js';
import { showDialog } from './shell.js';
import { cherry } from './connect-state.js';

export const GUIDE_STEPS = 6;

export const oldCherry = () => String(cherry().version || '').startsWith('1.');

export const guidePicture = (n, theme) => `/guide/cherry-${n}-${theme}.svg`;

// The text steps (and what the picture guide says in words).
export function textSteps(old = oldCherry()) {
  const keys = old
    ? ['connect.cherryNext.add', 'connect.cherryNext.syncV1', 'connect.cherryNext.draw']
    : ['connect.cherryNext.welcome', 'connect.cherryNext.add', 'connect.cherryNext.syncV2', 'connect.cherryNext.draw'];
  return keys.map((k) => t(k));
}

function pictureStep(n) {
  const alt = t(`connect.cherryGuide.${n}`);
  const dots = Array.from(
    { length: GUIDE_STEPS },
    (_, i) => `<span class="guide-dot${i + 1 === n ? ' is-current' : ''}"${i + 1 === n ? ' aria-current="step"' : ''}></span>`,
  ).join('');
  return (
    // Both variants are in the page; the style sheet shows the one of the current theme.
    `<figure class="guide-figure">` +
    `<img class="guide-img guide-img-light" src="${guidePicture(n, 'light')}" alt="${esc(alt)}" width="320" height="200">` +
    `<img class="guide-img guide-img-dark" src="${guidePicture(n, 'dark')}" alt="${esc(alt)}" width="320" height="200">` +
    `<figcaption class="guide-caption"><span class="guide-count">${n} / ${GUIDE_STEPS}</span><span aria-hidden="true">${esc(alt)}</span></figcaption></figure>` +
    `<div class="guide-dots" aria-hidden="true">${dots}</div>`
  );
}

export function showCherryGuide(step = 1) {
  if (oldCherry()) {
    showDialog(
      t('connect.cherryGuideTitle'),
      `<ol class="guide-text">${textSteps(true)
        .map((s) => `<li>${esc(s)}</li>`)
        .join('')}</ol>`,
      `<button type="button" class="btn btn-primary" data-action="close-dialog" data-main>${esc(t('common.ok'))}</button>`,
    );
    return;
  }
  const n = Math.min(GUIDE_STEPS, Math.max(1, Number(step) || 1));
  const prev = n > 1 ? `<button type="button" class="btn" data-action="cherry-guide-step" data-step="${n - 1}">${esc(t('common.prev'))}</button>` : '';
  const next =
    n < GUIDE_STEPS
      ? `<button type="button" class="btn btn-primary" data-action="cherry-guide-step" data-step="${n + 1}" data-main>${esc(t('common.next'))}</button>`
      : `<button type="button" class="btn btn-primary" data-action="close-dialog" data-main>${esc(t('common.ok'))}</button>`;
  showDialog(t('connect.cherryGuideTitle'), pictureStep(n), prev + next);
  document.getElementById('dialog')?.classList.add('guide');
  document.querySelector('#dialog [data-main]')?.focus();
}

export const guideActions = {
  'cherry-guide-step': (el) => showCherryGuide(Number(el.dataset.step) || 1),
};
