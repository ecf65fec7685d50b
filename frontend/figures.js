// Pieces the account pages share: a page heading and the balance figure card.
import { esc, usd } from './base.js';
import { t } from './i18n.js';
import { hasUser, balance } from './shell.js';

export function pageHead(titleKey) {
  return `<div class="page-head"><h1 class="page-title">${esc(t(titleKey))}</h1></div>`;
}

export function balanceFigure(labelKey) {
  const b = balance();
  if (!hasUser() || b === null) return '';
  return (
    `<div class="card figure-card"><span class="figure-label">${esc(t(labelKey))}</span>` +
    `<span class="figure${b < 1 ? ' is-low' : ''}">${esc(usd(b))}</span></div>`
  );
}

// The page's content security policy allows no style attributes in markup: sizes worked out
// at render time (bar heights, shares) travel in data-css and are set through the
// style object, which the policy does allow.
export function applyCss(root) {
  if (!root) return;
  for (const el of root.querySelectorAll('[data-css]')) {
    for (const decl of el.dataset.css.split(';')) {
      const at = decl.indexOf(':');
      if (at > 0) el.style.setProperty(decl.slice(0, at).trim(), decl.slice(at + 1).trim());
    }
  }
}
