// Commands within the page: the menu's "ui:command" names that a component carries out
// ("attach", "screenshot", "search", "find", "new-chat"), and the page's own notices.
const handlers = new Map();

export function onCommand(name, handler) {
  if (!handlers.has(name)) handlers.set(name, new Set());
  handlers.get(name).add(handler);
  return () => handlers.get(name)?.delete(handler);
}

// True when a component took the command.
export function runCommand(name, payload) {
  const set = handlers.get(name);
  if (!set || set.size === 0) return false;
  for (const handler of [...set]) handler(payload);
  return true;
}
