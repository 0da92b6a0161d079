// The main page's routes, kept in memory with their own back and forward history:
//   "/"                  a new chat
//   "/chat/<id>"         a local chat
//   "/settings/<part>"   the settings (part: "providers", "general", "memory", "usage", "account", "about")
import { useEffect, useState } from "preact/hooks";

let entries = ["/"];
let index = 0;
const subscribers = new Set();

function publish() {
  for (const subscriber of [...subscribers]) subscriber(entries[index]);
}

export function currentRoute() {
  return entries[index];
}

export function navigate(path, { replace = false } = {}) {
  const route = typeof path === "string" && path.startsWith("/") ? path : "/";
  if (route === entries[index]) return;
  if (replace) {
    entries[index] = route;
  } else {
    entries = entries.slice(0, index + 1);
    entries.push(route);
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

// Splits a route into its parts: {name: "chat", id} | {name: "settings", part} | {name: "new"}.
export function parseRoute(route) {
  const chat = /^\/chat\/([^/?#]+)/.exec(route);
  if (chat) return { name: "chat", id: decodeURIComponent(chat[1]) };
  const settings = /^\/settings(?:\/([a-z-]+))?/.exec(route);
  if (settings) return { name: "settings", part: settings[1] || "providers" };
  return { name: "new" };
}

export function chatRoute(id) {
  return `/chat/${encodeURIComponent(id)}`;
}

export function useRoute() {
  const [route, setRoute] = useState(currentRoute());
  useEffect(() => {
    subscribers.add(setRoute);
    setRoute(currentRoute());
    return () => subscribers.delete(setRoute);
  }, []);
  return route;
}
