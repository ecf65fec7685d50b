// The usage page: the balance and the way to the site's full usage report.
import { esc, icon } from './base.js';
import { t } from './i18n.js';
import { open } from './shell.js';
import { pageHead, balanceFigure } from './figures.js';

function view() {
  return (
    pageHead('usage.title') +
    balanceFigure('usage.kpiBalance') +
    `<div class="page-actions"><button type="button" class="btn" data-action="usage-on-site">` +
    `${esc(t('usage.viewAllOnSite'))}${icon('external', 13)}</button></div>`
  );
}

export const page = {
  name: 'usage',
  tab: 'nav.usage',
  view,
  actions: { 'usage-on-site': () => open('site-usage') },
};
