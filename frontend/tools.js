// The section "this computer's tools" under the connect page's rows: Magpie itself
// and Cherry Studio with the state of the hand-offs; plus what a coding tool uses now,
// which the connect-all plan names.
import { esc, icon, logo } from './base.js';
import { t } from './i18n.js';
import { cs, hooks, engine, cherry, groupsOf, opened, linkedAt, partial, snap, shortModel } from './connect-state.js';
import { installing, installStep, installError, cancelButton, progressOf } from './install.js';
import { showCherryGuide, guideActions } from './cherry-guide.js';

// The first row of this tool in the last work outcome, then in the last draw outcome.
export function wiredTool(id) {
  for (const way of ['work', 'draw']) {
    const res = cs.results[way]?.[cs.last[way]];
    const row = (res?.conn?.results || []).find((r) => r.id === id);
    if (row) return row;
  }
  return null;
}

const VENDORS = { claude: 'Claude', codex: 'ChatGPT' };

// What a tool uses now, in words; `plain` drops the leading verb (the plan's form).
export function usesNow(tool, plain = false) {
  let text;
  if (tool.status === 'none') {
    text = tool.model ? t('tools.usesOwnSetting', { model: shortModel(tool.model) }) : t('tools.usesNotConnected');
  } else {
    const model = String(tool.model || '');
    const provider = model.includes('/') ? model.slice(0, model.indexOf('/')) : '';
    const signins = snap().signins || {};
    const vendor = Object.keys(signins).find((v) => signins[v] && signins[v] === provider);
    if (vendor) text = t('tools.usesSubscription', { vendor: VENDORS[vendor] || vendor, model: shortModel(model) });
    else if (provider === 'group') text = t('tools.usesRoutingGroup', { group: shortModel(model) });
    else text = t('tools.usesOtherProvider', { provider, model: shortModel(model) });
  }
  return plain && text.startsWith('用') ? text.slice(1) : text;
}

function row(logoKind, title, dot, words, actions = '', busy = false) {
  return (
    `<li class="row tool-row"${busy ? ' aria-busy="true"' : ''}><span class="row-logo">${logo(logoKind)}</span>` +
    `<span class="row-main"><span class="row-title">${esc(title)}</span>` +
    `<span class="row-sub"><span class="dot${dot ? ` dot-${dot}` : ''}" aria-hidden="true"></span>${words}</span></span>` +
    `${actions ? `<span class="row-end">${actions}</span>` : ''}</li>`
  );
}

const btn = (action, label, extra = '') =>
  `<button type="button" class="btn btn-small" data-action="${action}"${extra}>${esc(label)}</button>`;

export function magpieRow() {
  const e = engine();
  if (installing('magpie')) {
    return row('magpie', 'Magpie', 'warn', esc(installStep(progressOf('magpie'))), cancelButton('magpie'), true);
  }
  if (!e.installed) return row('magpie', 'Magpie', '', esc(t('tools.magpieNotInstalled')));
  const state = e.error ? e.error : e.running ? t('tools.magpieRunning') : t('tools.magpieStopped');
  const dot = e.error ? 'err' : e.running ? 'ok' : '';
  const details =
    `<button type="button" class="btn btn-small btn-quiet" data-nav="usage" title="${esc(t('tools.detailsTitle'))}" aria-label="${esc(
      t('tools.detailsAria'),
    )}">${esc(t('tools.detailsBtn'))}</button>`;
  return row('magpie', 'Magpie', dot, esc(`${e.version ? `${e.version} · ` : ''}${state}`), details);
}

export function cherryRow() {
  const c = cherry();
  if (installing('cherry')) {
    return row('cherry', 'Cherry Studio', 'warn', esc(installStep(progressOf('cherry'))), cancelButton('cherry'), true);
  }
  if (!c.installed) {
    const p = progressOf('cherry');
    const failed = p.state === 'failed';
    const words = failed ? t('tools.cherryInstallFailed', { error: installError(p, 'cherry') }) : t('tools.cherryOptional');
    const action = c.installable
      ? btn('install', failed ? t('common.tryAgain') : t('connect.install.oneClick'), ' data-app="cherry"')
      : btn('cherry-download', t('tools.cherryDownload'));
    return row('cherry', 'Cherry Studio', failed ? 'err' : '', esc(words), action);
  }
  if (c.error) return row('cherry', 'Cherry Studio', 'err', esc(c.error), btn('refresh', t('common.rescan')));
  const handed = groupsOf('image').filter((g) => opened(g) || linkedAt(g));
  const waiting = handed.filter((g) => !linkedAt(g)).length;
  const version = c.version ? `${c.version} · ` : '';
  if (!handed.length) return row('cherry', 'Cherry Studio', '', esc(version + t('tools.cherryNoGroups')));
  if (waiting) {
    const help =
      `<button type="button" class="icon-btn" data-action="cherry-guide" data-step="1" title="${esc(t('tools.cherryHelpLabel'))}" ` +
      `aria-label="${esc(t('tools.cherryHelpLabel'))}">${icon('help', 14)}</button>`;
    return row('cherry', 'Cherry Studio', 'warn', esc(version + t('tools.cherryWaiting', { total: handed.length, waiting })), help);
  }
  return row('cherry', 'Cherry Studio', 'ok', esc(version + t('tools.cherryConnected', { total: handed.length })));
}

export function localTools() {
  let rows;
  if (partial()) {
    const checking = esc(t('common.checking'));
    rows = row('magpie', 'Magpie', 'warn', checking, '', true) + row('layers', t('tools.codingTools'), 'warn', checking, '', true);
  } else {
    rows = magpieRow() + (groupsOf('image').length || cherry().installed ? cherryRow() : '');
  }
  return (
    `<section class="section tools-section" id="local-tools" aria-labelledby="tools-title"><div class="section-head">` +
    `<h2 class="section-title" id="tools-title">${esc(t('tools.sectionTitle'))}</h2></div>` +
    `<ul class="card rows" id="tools-rows">${rows}</ul></section>`
  );
}

export function patchLocalTools() {
  const el = typeof document !== 'undefined' ? document.getElementById('tools-rows') : null;
  if (!el) return;
  const a = document.activeElement;
  const key = a && el.contains(a) ? a.dataset.action : '';
  const fresh = document.createElement('div');
  fresh.innerHTML = localTools();
  const next = fresh.querySelector('#tools-rows');
  if (next && el.innerHTML !== next.innerHTML) el.innerHTML = next.innerHTML;
  if (key) el.querySelector(`[data-action="${CSS.escape(key)}"]`)?.focus({ preventScroll: true });
}

export const toolActions = {
  ...guideActions,
  'cherry-guide': (el) => showCherryGuide(Number(el.dataset.step) || 1),
};

hooks.patchTools = patchLocalTools;
