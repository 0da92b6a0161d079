// The Markdown parser, the formula renderer and the code highlighter are large and the first
// screen needs none of them, so they are loaded on first use, each as a script of its own. A renderer asked for before it has
// arrived answers null: the caller shows the text as it is and is told when the renderer is in
// (`onRendererLoaded`), to complete what it showed.
const loaders = {
  markdown: () => import("./markdownRules.js"),
  formulas: () => import("./formulas.js"),
  code: () => import("./highlighter.js"),
};

const loaded = new Map();
const loading = new Map();
const listeners = new Set();

// Starts loading `kind` unless it is in or on its way; resolves with the module. A failed load is
// forgotten, so that the next use tries again.
export function loadRenderer(kind) {
  if (loaded.has(kind)) return Promise.resolve(loaded.get(kind));
  let pending = loading.get(kind);
  if (!pending) {
    pending = loaders[kind]().then(
      (module) => {
        loading.delete(kind);
        loaded.set(kind, module);
        for (const listener of [...listeners]) listener(kind);
        return module;
      },
      (error) => {
        loading.delete(kind);
        throw error;
      },
    );
    loading.set(kind, pending);
  }
  return pending;
}

// The module of `kind` when it is in; otherwise null, and it starts loading.
export function renderer(kind) {
  const module = loaded.get(kind);
  if (module) return module;
  loadRenderer(kind).catch(() => {});
  return null;
}

// Calls `listener(kind)` whenever a renderer has arrived; returns the unsubscribe.
export function onRendererLoaded(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Every renderer, loaded (for the tests and for pages that need them all at once).
export function loadRenderers() {
  return Promise.all(Object.keys(loaders).map(loadRenderer));
}
