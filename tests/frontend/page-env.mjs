// What the wallet and usage page tests need of a browser: a scripted bridge (a fake
// fetch whose answers are queued per path) and a document with no page in it, so the
// modules run their flows and draw nothing. The toast line is kept to read back.
export function pageEnv() {
  const calls = [];
  const queues = new Map();
  const toasts = [];
  const toast = {
    hidden: true,
    classList: { add() {}, remove() {} },
    set textContent(v) {
      toasts.push(v);
    },
    get textContent() {
      return toasts[toasts.length - 1] ?? '';
    },
  };
  const saved = { fetch: globalThis.fetch, document: globalThis.document, window: globalThis.window };
  globalThis.window = { VELLOR: { session: 's', fixture: true } };
  globalThis.document = {
    activeElement: null,
    getElementById: (id) => (id === 'toast' ? toast : null),
    querySelector: () => null,
    querySelectorAll: () => [],
  };
  globalThis.fetch = async (path, init) => {
    const key = String(path).split('?')[0] + (String(path).includes('action=status') ? '?status' : '');
    calls.push({ path: String(path), body: init?.body ? JSON.parse(init.body) : undefined });
    const q = queues.get(key) || [];
    const next = q.length > 1 ? q.shift() : q[0];
    if (!next) return { status: 404, ok: false, text: async () => '404 page not found\n' };
    if (next === 'offline') throw new TypeError('Failed to fetch');
    const { status = 200, body } = next;
    return { status, ok: status >= 200 && status < 300, text: async () => JSON.stringify(body) };
  };
  return {
    calls,
    toasts,
    // Answers for a path, used in turn; the last one repeats.
    answer(path, ...answers) {
      queues.set(path, answers);
    },
    sent: (path) => calls.filter((c) => c.path.split('?')[0] === path).map((c) => c.body),
    restore() {
      globalThis.fetch = saved.fetch;
      if (saved.document === undefined) delete globalThis.document;
      else globalThis.document = saved.document;
      if (saved.window === undefined) delete globalThis.window;
      else globalThis.window = saved.window;
    },
  };
}

// Lets the promise chains of a flow run to their end.
export const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
};
