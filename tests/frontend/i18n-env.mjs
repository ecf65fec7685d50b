// A small stand-in for the browser globals the localisation module reads at start-up:
// localStorage, document.documentElement.lang, window's storage event, location and
// navigator. install() returns the fake pieces and a restore() that puts Node's own
// globals back (newer Node versions define navigator as a getter, hence the descriptors).

const NAMES = ['localStorage', 'document', 'window', 'location', 'navigator'];

export function fakeStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (key) => (data.has(key) ? data.get(key) : null),
    setItem: (key, value) => data.set(key, String(value)),
    removeItem: (key) => data.delete(key),
  };
}

export function install({ stored = {}, search = '', languages = [] } = {}) {
  const saved = NAMES.map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)]);
  const handlers = new Map();
  const env = {
    localStorage: fakeStorage(stored),
    document: { documentElement: { lang: 'zh-CN' } },
    window: {
      addEventListener: (type, fn) => {
        if (!handlers.has(type)) handlers.set(type, []);
        handlers.get(type).push(fn);
      },
    },
    location: { search },
    navigator: { languages, language: languages[0] || '' },
  };
  for (const name of NAMES) {
    Object.defineProperty(globalThis, name, { value: env[name], configurable: true, writable: true });
  }
  return {
    ...env,
    // What another window's change of the stored key looks like to this one.
    fire(type, event) {
      for (const fn of handlers.get(type) || []) fn(event);
    },
    listenerCount: (type) => (handlers.get(type) || []).length,
    restore() {
      for (const [name, desc] of saved) {
        if (desc) Object.defineProperty(globalThis, name, desc);
        else delete globalThis[name];
      }
    },
  };
}
