// The usage page: vendors, days, measures, the runway, the chart's columns and splits,
// latency bands, the hover panel's place, and the loading against a scripted bridge.
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import {
  vendorOf,
  fillDays,
  rangeFor,
  runway,
  columns,
  buildSeries,
  topModels,
  measureText,
  countText,
  measureValue,
  band,
  panelLeft,
  share,
  totalTokens,
  loadUsage,
  page,
} from '../../frontend/usage.js';
import * as usageModule from '../../frontend/usage.js';
import { state } from '../../frontend/shell.js';
import { setLocale, t } from '../../frontend/i18n.js';
import { pageEnv, settle } from './page-env.mjs';

describe('vendors, days and figures', () => {
  test('vendors by model name', () => {
    const cases = [
      ['claude-sonnet-4', 'claude'],
      ['o3-mini', 'openai'],
      ['gpt-4o', 'openai'],
      ['text-embedding-3-small', 'openai'],
      ['veo-3', 'gemini'],
      ['Gemini-2.5-Pro', 'gemini'],
      ['grok-4', 'grok'],
      ['deepseek-chat', 'other'],
      ['omni-moderation', 'other'],
    ];
    for (const [model, want] of cases) assert.equal(vendorOf(model).id, want, model);
  });

  test('seven days from the start; a day the site left out is empty', () => {
    const days = fillDays([{ date: '2026-03-02T00:00:00+08:00', actual_cost: 1 }, { date: '2026-03-05', actual_cost: 2 }], '2026-02-27');
    assert.deepEqual(days.map((d) => d.date), ['2026-02-27', '2026-02-28', '2026-03-01', '2026-03-02', '2026-03-03', '2026-03-04', '2026-03-05']);
    assert.equal(days[3].point.actual_cost, 1);
    assert.equal(days[4].point, null);
    assert.equal(days[0].weekday, 5, '27 Feb 2026 is a Friday');
    const r = rangeFor(new Date(2026, 0, 3, 23, 50));
    assert.equal(r.start_date, '2025-12-28');
    assert.equal(r.end_date, '2026-01-03');
  });

  test('runway at the last seven days\' pace', () => {
    const week = (total) => fillDays([{ date: '2026-03-01', actual_cost: total }], '2026-03-01');
    assert.deepEqual(runway(10, week(0.7)), { key: 'usage.runwayDays', n: 100 });
    assert.deepEqual(runway(40, week(0.7)), { key: 'usage.runwayOverYear' });
    assert.deepEqual(runway(0.01, week(0.7)), { key: 'usage.runwayDays', n: 1 });
    assert.deepEqual(runway(10, week(0)), { key: 'usage.runwayNone' });
  });

  test('measures read their own member and never show a cost as zero', () => {
    setLocale('en');
    try {
      assert.equal(measureValue('cost', { cost: 2 }), 2);
      assert.equal(measureValue('cost', { cost: 2, actual_cost: 1.5 }), 1.5);
      assert.equal(measureText('cost', 0.0123), '$0.012');
      assert.equal(measureText('cost', 0.5), '$0.50');
      assert.equal(measureText('cost', 0.0004), '$0.00040');
      assert.equal(measureText('tokens', 123456), '123K');
      assert.equal(measureText('requests', 1), '1 request');
      assert.equal(measureText('requests', 1820), '1,820 requests');
      setLocale('ru');
      // The form follows the number, not its written form with a group separator.
      assert.equal(countText('usage.requestsCount', 1821), t('usage.requestsCount', { n: 1821 }).replace('1821', '1\u00a0821'));
      assert.equal(countText('usage.requestsCount', 22), t('usage.requestsCount', { n: 22 }));
      setLocale('en');
      assert.equal(totalTokens({ input_tokens: 1, output_tokens: 2, cache_creation_tokens: 3, cache_read_tokens: 4 }), 10);
      assert.equal(share(1, 0), 100, 'a zero total counts as 1');
    } finally {
      setLocale('zh');
    }
  });

  test('latency bands for the whole request and for the first token', () => {
    const cases = [
      [59_999, false, 'good'],
      [60_000, false, 'warn'],
      [180_000, false, 'slow'],
      [300_000, false, 'bad'],
      [9_999, true, 'good'],
      [10_000, true, 'warn'],
      [30_000, true, 'slow'],
      [60_000, true, 'bad'],
    ];
    for (const [ms, first, want] of cases) assert.equal(band(ms, first), want, `${ms} ${first}`);
  });

  test('the hover panel goes right when it fits, else left, 8 px clear of the edges', () => {
    assert.equal(panelLeft(100, 50, 200, 600), 156);
    assert.equal(panelLeft(500, 50, 200, 600), 294);
    assert.equal(panelLeft(20, 50, 560, 600), 8, 'too wide either way: held at the edge');
  });
});

describe('the chart', () => {
  const start = '2026-03-01';
  const trend = fillDays(
    [
      { date: '2026-03-01', actual_cost: 10, requests: 5, total_tokens: 100 },
      { date: '2026-03-02', actual_cost: 0.2, requests: 1, total_tokens: 10 },
      { date: '2026-03-07', actual_cost: 4, requests: 2, total_tokens: 40 },
    ],
    start,
  );

  test('heights: 0 when nothing, at least 3 % for a small value, else the share of the highest', () => {
    const cols = columns(trend, null, 'cost');
    assert.deepEqual(cols.map((c) => c.height), [100, 3, 0, 0, 0, 0, 40]);
    assert.deepEqual(cols[2].segments, []);
    assert.equal(cols[0].segments.length, 1);
    assert.deepEqual(columns(fillDays([], start), null, 'cost').map((c) => c.height), [0, 0, 0, 0, 0, 0, 0]);
  });

  test('splits: one segment per model, the rest as other models above 0.5 %, ordered by vendor', () => {
    const models = [
      { model: 'gpt-4o', actual_cost: 3 },
      { model: 'claude-opus', actual_cost: 9 },
      { model: 'claude-haiku', actual_cost: 1 },
    ];
    const top = topModels(models);
    assert.deepEqual(top.map((m) => m.model), ['claude-opus', 'gpt-4o', 'claude-haiku']);
    const trends = [
      [{ date: '2026-03-01', actual_cost: 7 }],
      [{ date: '2026-03-01', actual_cost: 2.98 }, { date: '2026-03-07', actual_cost: 4 }],
      [],
    ];
    const series = buildSeries(top, trends, start);
    assert.deepEqual(series.map((s) => s.model), ['claude-opus', 'claude-haiku', 'gpt-4o'], 'Claude first, then by spend');
    assert.match(series[0].shade, /var\(--vendor-claude\) 100%/);
    assert.match(series[1].shade, /var\(--vendor-claude\) 68%/);
    assert.match(series[2].shade, /var\(--vendor-openai\) 100%/);
    assert.deepEqual(series.map((s) => s.pattern), [0, 1, 2], 'each series its own pattern');
    const cols = columns(trend, series, 'cost');
    // Day one: 10 in all, 7 + 2.98 named: the 0.02 left is 0.2 % and not drawn.
    assert.deepEqual(cols[0].segments.map((s) => s.series?.model ?? 'other'), ['claude-opus', 'gpt-4o']);
    // Day two: nothing named, so all of it is other models.
    assert.deepEqual(cols[1].segments.map((s) => s.series?.model ?? 'other'), ['other']);
    assert.deepEqual(cols[6].segments.map((s) => s.series?.model ?? 'other'), ['gpt-4o']);
  });
});

describe('loading against the bridge', () => {
  let env;
  beforeEach(() => {
    env = pageEnv();
    Object.assign(state, { phase: 'app', screen: 'usage', snap: { signed_in: true, user: { id: 7, balance: 3 } } });
    page.sessionEnded();
  });
  afterEach(() => {
    page.sessionEnded();
    env.restore();
  });

  const statsAnswer = { body: { data: { balance: 12, stats: { total_actual_cost: 3, total_requests: 9 } } } };

  test('four parts side by side, then one trend per top model with its name', async () => {
    const seen = [];
    const models = Array.from({ length: 7 }, (_, i) => ({ model: `claude-${i}`, actual_cost: 10 - i }));
    globalThis.fetch = async (path) => {
      const q = new URLSearchParams(String(path).split('?')[1]);
      seen.push(q);
      const part = q.get('part');
      if (part === 'stats') return { status: 200, ok: true, text: async () => JSON.stringify(statsAnswer.body) };
      if (part === 'models') return { status: 200, ok: true, text: async () => JSON.stringify({ data: { models } }) };
      if (part === 'trend') return { status: 200, ok: true, text: async () => JSON.stringify({ data: { trend: [{ date: q.get('end_date'), actual_cost: 1 }] } }) };
      if (part === 'requests') return { status: 200, ok: true, text: async () => JSON.stringify({ data: { requests: [] } }) };
      return { status: 404, ok: false, text: async () => '' };
    };
    await loadUsage();
    await settle();
    const u = usageModule.usage;
    assert.equal(u.balance, 12);
    assert.equal(u.series.length, 5);
    const asked = seen;
    const req = asked.find((q) => q.get('part') === 'requests');
    assert.equal(req.get('limit'), '8');
    assert.equal(req.get('start_date'), u.range.start_date);
    const perModel = asked.filter((q) => q.get('part') === 'trend' && q.get('model')).map((q) => q.get('model'));
    assert.deepEqual(perModel.sort(), ['claude-0', 'claude-1', 'claude-2', 'claude-3', 'claude-4']);
  });

  test('one failed per-model trend draws the chart without splits; other panels keep their data', async () => {
    let perModel = 0;
    globalThis.fetch = async (path) => {
      const q = new URLSearchParams(String(path).split('?')[1]);
      const part = q.get('part');
      const ok = (data) => ({ status: 200, ok: true, text: async () => JSON.stringify({ data }) });
      if (part === 'stats') return { status: 200, ok: true, text: async () => JSON.stringify({ error: { code: 'site_failed', message: '站点请求失败' } }) };
      if (part === 'models') return ok({ models: [{ model: 'gpt-4o', actual_cost: 1 }, { model: 'grok-4', actual_cost: 2 }] });
      if (part === 'requests') return ok({ requests: [{ id: 1, model: 'gpt-4o' }] });
      if (q.get('model')) {
        perModel++;
        if (q.get('model') === 'grok-4') return { status: 200, ok: true, text: async () => JSON.stringify({ error: { code: 'site_failed', message: 'x' } }) };
      }
      return ok({ trend: [] });
    };
    await loadUsage();
    await settle();
    const u = usageModule.usage;
    assert.equal(perModel, 2);
    assert.equal(u.series, null);
    assert.equal(u.errors.stats.code, 'site_failed');
    assert.equal(u.requests.length, 1);
    assert.ok(u.trend);
  });

  test('requests served by this computer\'s keys carry the mark, others none', async () => {
    globalThis.fetch = async (path) => {
      const part = new URLSearchParams(String(path).split('?')[1]).get('part');
      const rows = [
        { id: 1, model: 'gpt-4o', mine: true },
        { id: 2, model: 'grok-4' },
        { id: 3, model: 'grok-4', mine: false },
      ];
      const data = { stats: { stats: {} }, trend: { trend: [] }, models: { models: [] }, requests: { requests: rows } }[part];
      return { status: 200, ok: true, text: async () => JSON.stringify({ data }) };
    };
    await loadUsage();
    await settle();
    const html = usageModule.page.view();
    assert.equal(html.split('tag-mine').length - 1, 1, 'one marked row');
  });

  test('an empty account: no models means no per-model reads', async () => {
    globalThis.fetch = async (path) => {
      const part = new URLSearchParams(String(path).split('?')[1]).get('part');
      const data = { stats: { stats: {} }, trend: { trend: [] }, models: { models: [] }, requests: { requests: [] } }[part];
      env.calls.push({ path: String(path) });
      return { status: 200, ok: true, text: async () => JSON.stringify({ data }) };
    };
    await loadUsage();
    await settle();
    assert.equal(env.calls.length, 4);
    assert.deepEqual(usageModule.usage.models, []);
    assert.deepEqual(runway(0, usageModule.usage.trend), { key: 'usage.runwayNone' });
  });
});
