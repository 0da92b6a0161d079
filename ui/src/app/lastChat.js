// The chat the main window shows, kept as the preference "lastChat" in the back end (beside the
// chats it names), so that a reload or a restart opens it again: a chat's id, or "" for a new
// chat. The settings leave it as it was.
import { currentPrefs, savePrefs } from "../shared/prefs.js";
import { chatRoute, parseRoute } from "../shared/router.js";

// The route to open at start, or null for a new chat.
export function lastChatRoute(prefs) {
  const id = prefs && typeof prefs.lastChat === "string" ? prefs.lastChat : "";
  return id ? chatRoute(id) : null;
}

// What the preference becomes for `route`; null when the route leaves it alone.
export function lastChatOf(route) {
  const parsed = parseRoute(route);
  if (parsed.name === "chat") return parsed.id;
  if (parsed.name === "new") return "";
  return null;
}

let wanted = null;
let saving = Promise.resolve();

// Stores the chat of `route`; the stores go one after another, each with the latest chat, so that
// a quick walk through the chats leaves the last one.
export function rememberRoute(route) {
  const id = lastChatOf(route);
  if (id === null) return saving;
  wanted = id;
  saving = saving.then(async () => {
    const prefs = currentPrefs();
    if (!prefs || prefs.lastChat === wanted) return;
    await savePrefs({ lastChat: wanted }).catch(() => {});
  });
  return saving;
}
