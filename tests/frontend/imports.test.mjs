// The page modules' import graph: no circles (a page that imports the shell which
// imports the page would join one), nothing from outside frontend/, and every page
// module registered by the entry module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const FRONTEND = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend');

// The specifiers a module imports: static imports and re-exports (whose clause holds
// only names, braces, commas, `*` and `as`), bare imports, and dynamic imports.
export function importsOf(source) {
  const found = [];
  for (const m of source.matchAll(/^[ \t]*(?:import|export)\s+(?:[\w$*{}\s,]+?\s+from\s*)?(['"])([^'"\n]+)\1/gm)) found.push(m[2]);
  for (const m of source.matchAll(/\bimport\(\s*(['"])([^'"\n]+)\1\s*\)/g)) found.push(m[2]);
  return found;
}

// The first circle in a graph { module: [modules] }, as the path that closes it, or null.
export function findCycle(graph) {
  const state = new Map(); // module -> 'open' while on the path, 'done' after
  const trail = [];
  const visit = (node) => {
    state.set(node, 'open');
    trail.push(node);
    for (const next of graph[node] || []) {
      if (state.get(next) === 'open') return [...trail.slice(trail.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    trail.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of Object.keys(graph).sort()) {
    if (!state.has(node)) {
      const found = visit(node);
      if (found) return found;
    }
  }
  return null;
}

function pageModules() {
  const files = [
    ...readdirSync(FRONTEND).filter((f) => f.endsWith('.js')),
    ...readdirSync(path.join(FRONTEND, 'locales'))
      .filter((f) => f.endsWith('.js'))
      .map((f) => `locales/${f}`),
  ];
  const sources = Object.fromEntries(files.map((f) => [f, readFileSync(path.join(FRONTEND, f), 'utf8')]));
  const graph = {};
  const outside = [];
  for (const [file, source] of Object.entries(sources)) {
    graph[file] = [];
    for (const specifier of importsOf(source)) {
      if (!specifier.startsWith('./') && !specifier.startsWith('../')) {
        outside.push(`${file} imports ${specifier}`);
        continue;
      }
      const target = path.relative(FRONTEND, path.resolve(path.dirname(path.join(FRONTEND, file)), specifier)).split(path.sep).join('/');
      if (!(target in sources)) outside.push(`${file} imports ${specifier}, which is not a page module`);
      else graph[file].push(target);
    }
  }
  return { sources, graph, outside };
}

test('the import reader sees every form of import and nothing else', () => {
  const source = [
    "import { a, b as c } from './one.js';",
    'import {',
    '  d,',
    '  e,',
    "} from './two.js';",
    "import * as three from './three.js';",
    "import four from \"./four.js\";",
    "import './five.js';",
    "export { six } from './six.js';",
    "export * from './seven.js';",
    "const eight = await import('./eight.js');",
    "export const page = { from: 'x' };",
    "const text = 'import nothing from \"./no.js\"';",
    '// import { ghost } from "./ghost.js" is only a comment inside a line',
  ].join('\n');
  assert.deepEqual(importsOf(source), ['./one.js', './two.js', './three.js', './four.js', './five.js', './six.js', './seven.js', './eight.js']);
});

test('the circle finder names the circle, and finds none in a tree', () => {
  assert.deepEqual(findCycle({ 'app.js': ['shell.js', 'login.js'], 'login.js': ['shell.js', 'base.js'], 'shell.js': ['base.js'], 'base.js': [] }), null);
  assert.deepEqual(findCycle({ 'app.js': ['login.js'], 'login.js': ['app.js'] }), ['app.js', 'login.js', 'app.js']);
  assert.deepEqual(findCycle({ 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': ['d.js'], 'd.js': ['b.js'] }), ['b.js', 'c.js', 'd.js', 'b.js']);
  assert.deepEqual(findCycle({ 'self.js': ['self.js'] }), ['self.js', 'self.js']);
});

test('the page modules import each other without a circle, and nothing from outside', () => {
  const { graph, outside } = pageModules();
  assert.ok(graph['app.js']?.includes('shell.js'), 'the entry module imports the shell');
  assert.deepEqual(outside, []);
  const cycle = findCycle(graph);
  assert.equal(cycle, null, cycle ? `import circle: ${cycle.join(' -> ')}` : '');
});

test('the shell reaches no page module, and nothing imports the entry module', () => {
  const { sources, graph } = pageModules();
  const reach = (from, seen = new Set()) => {
    for (const next of graph[from] || []) if (!seen.has(next)) reach(next, seen.add(next));
    return seen;
  };
  const pagesAndFeatures = Object.keys(sources).filter((f) => /^export const (page|feature)\b/m.test(sources[f]));
  assert.ok(pagesAndFeatures.includes('login.js'));
  const fromShell = reach('shell.js');
  assert.deepEqual(pagesAndFeatures.filter((f) => fromShell.has(f)), []);
  assert.deepEqual(Object.keys(graph).filter((f) => graph[f].includes('app.js')), []);
});

test('every page module is registered by the entry module, once', () => {
  const { sources } = pageModules();
  const entry = sources['app.js'];
  const imported = new Map(
    [...entry.matchAll(/^import \* as (\w+) from '\.\/([\w-]+\.js)';/gm)].map((m) => [m[2], m[1]]),
  );
  const registered = [...entry.matchAll(/^register(Page|Feature)\((\w+)\.(page|feature)\);/gm)].map((m) => `${m[2]}.${m[3]}`);
  assert.equal(new Set(registered).size, registered.length, `registered twice: ${registered}`);
  for (const [file, source] of Object.entries(sources)) {
    for (const [, kind] of source.matchAll(/^export const (page|feature)\b/gm)) {
      const name = imported.get(file);
      assert.ok(name, `${file} exports a ${kind} but the entry module does not import it`);
      assert.ok(registered.includes(`${name}.${kind}`), `${file} exports a ${kind} that the entry module does not register`);
    }
  }
});

// The browser learns every module of the start path from the page itself instead of
// one import level at a time; a module added to the path must be added there too.
test('the page preloads exactly the modules the entry module reaches', () => {
  const { graph } = pageModules();
  const reached = new Set();
  const visit = (file) => {
    if (reached.has(file)) return;
    reached.add(file);
    for (const next of graph[file] || []) visit(next);
  };
  visit('app.js');
  reached.delete('app.js');
  const html = readFileSync(path.join(FRONTEND, 'index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="\/([^"]+)">/g)].map((m) => m[1]);
  assert.equal(new Set(preloaded).size, preloaded.length, 'a module is preloaded twice');
  assert.deepEqual([...preloaded].sort(), [...reached].sort());
});
