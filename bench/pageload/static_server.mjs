// The floor of the page-load benchmark: the page files of frontend/ served as they are
// by a minimal static server on 127.0.0.1. No compression, the same caching rule as
// serve mode (Cache-Control: no-cache, a content-hash ETag, 304 on If-None-Match) and a
// fixed /bootstrap.js like the one serve mode hands a browser (no secret). Everything
// else (/launch, /local/...) is 404: the floor draws the page, not the program.
//
//   node static_server.mjs DIR     prints "listening on http://127.0.0.1:PORT/"
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';

const root = path.resolve(process.argv[2] || '.');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
};
const BOOTSTRAP = 'window.VELLOR={"fixture":true,"session":""};';

// Every file read once at start, as serve mode holds its pages in memory.
const files = new Map();
function load(dir) {
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) {
      load(full);
      continue;
    }
    const body = readFileSync(full);
    const tag = `"${createHash('sha256').update(body).digest('hex').slice(0, 32)}"`;
    const type = TYPES[path.extname(name)] || 'application/octet-stream';
    files.set(`/${path.relative(root, full).split(path.sep).join('/')}`, { body, tag, type });
  }
}
load(root);
files.set('/bootstrap.js', { body: Buffer.from(BOOTSTRAP), tag: null, type: TYPES['.js'] });

const server = createServer((req, res) => {
  const pathname = new URL(req.url, 'http://127.0.0.1').pathname;
  const file = files.get(pathname === '/' ? '/index.html' : pathname);
  if (!file || (req.method !== 'GET' && req.method !== 'HEAD')) {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('not found\n');
    return;
  }
  // The bootstrap script is never kept, as in serve mode.
  const headers = { 'Content-Type': file.type, 'Cache-Control': file.tag ? 'no-cache' : 'no-store' };
  if (file.tag) {
    headers.ETag = file.tag;
    const asked = req.headers['if-none-match'];
    if (asked && asked.split(',').some((t) => t.trim() === file.tag)) {
      res.writeHead(304, headers);
      res.end();
      return;
    }
  }
  headers['Content-Length'] = file.body.length;
  res.writeHead(200, headers);
  res.end(req.method === 'HEAD' ? undefined : file.body);
});
// Each answer goes out at once, as the program's do (no Nagle delay on loopback).
server.on('connection', (socket) => socket.setNoDelay(true));
server.listen(0, '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${server.address().port}/`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
