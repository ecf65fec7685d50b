// The wallet page: the balance and the way to the orders on the site.
import { esc, icon } from './base.js';
import { t } from './i18n.js';
import { pageHead, balanceFigure } from './figures.js';

function view() {
  return (
    pageHead('wallet.title') +
    balanceFigure('wallet.availableBalance') +
    `<div class="page-actions"><button type="button" class="btn" data-action="orders">` +
    `${icon('receipt', 13)}${esc(t('menu.ordersOnSite'))}${icon('external', 13)}</button></div>`
  );
}

export const page = { name: 'wallet', tab: 'nav.wallet', view };
