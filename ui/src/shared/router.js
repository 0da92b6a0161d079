// The main page's routes, kept in memory with their own back and forward history:
//   "/"                  a new chat
//   "/chat/<id>"         a local chat
//   "/settings/<part>"   the settings (part: "providers", "general", "memory", "extensions", "usage",
//                        "account", "about")
//   "/settings/providers/<id>"  the settings with that provider's form open
//   "/settings/extensions/<tab>"  the Extensions settings on one tab ("mcp", "hooks")
import { pageValue } from "./page_value.js";

let entries = ["/"];
let index = 0;
const route = pageValue(entries[index]);
const followers = new Set();

function publish() {
  route.set(entries[index]);
  for (const follower of [...followers]) follower(entries[index]);
}

// `follower` gets each route the page goes to from now on; returns the unfollowing.
export function followRoute(follower) {
  followers.add(follower);
  return () => followers.delete(follower);
}

export function currentRoute() {
  return entries[index];
}

export function navigate(path, { replace = false } = {}) {
  const next = typeof path === "string" && path.startsWith("/") ? path : "/";
  if (next === entries[index]) return;
  if (replace) {
    entries[index] = next;
  } else {
    entries = entries.slice(0, index + 1);
    entries.push(next);
    if (entries.length > 100) entries.shift();
    index = entries.length - 1;
  }
  publish();
}

export function back() {
  if (index > 0) {
    index -= 1;
    publish();
  }
}

export function forward() {
  if (index < entries.length - 1) {
    index += 1;
    publish();
  }
}

// Splits a route into its parts: {name: "chat", id} | {name: "settings", part, item} |
// {name: "new"}. `item`: what the part opens at once (a provider's id), or null.
export function parseRoute(route) {
  const chat = /^\/chat\/([^/?#]+)/.exec(route);
  if (chat) return { name: "chat", id: decodeURIComponent(chat[1]) };
  const settings = /^\/settings(?:\/([a-z-]+)(?:\/([^/?#]+))?)?/.exec(route);
  if (settings) return { name: "settings", part: settings[1] || "providers", item: settings[2] ? decodeURIComponent(settings[2]) : null };
  return { name: "new" };
}

export function settingsRoute(part, item = null) {
  return item ? `/settings/${part}/${encodeURIComponent(item)}` : `/settings/${part}`;
}

export function chatRoute(id) {
  return `/chat/${encodeURIComponent(id)}`;
}

export function useRoute() {
  return route.use();
}
