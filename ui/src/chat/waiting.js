// Messages the user sent while the agent was working, shown at once and marked as waiting. With
// the "interaction" preference "queue" (the default) a message waits in the page and goes as the
// next turn when the running one has ended; with "steer" it goes to the running turn at once
// (agent_steer) and waits there until the turn takes it as a note. The list lives in the page and
// in the window's session storage, so a reload still shows it; the back end keeps no queue.
import { pageValue } from "../shared/page_value.js";

const STORAGE_KEY = "velmo.waiting";

// "queue" or "steer", from the preferences.
export function interactionOf(prefs) {
  return prefs && prefs.interaction === "steer" ? "steer" : "queue";
}

// How a message sent while the agent works goes: "steer" only with that preference and no files
// (an addition to a running turn is text alone), else "queue".
export function waitingHow(prefs, files) {
  return interactionOf(prefs) === "steer" && (!files || files.length === 0) ? "steer" : "queue";
}

// The steering texts the turn has taken: its note blocks. A steered entry goes when a note of its
// text is there; a queued entry stays.
export function untakenEntries(entries, blocks) {
  const notes = (Array.isArray(blocks) ? blocks : [])
    .filter((b) => b && typeof b === "object" && b.type === "note" && typeof b.text === "string")
    .map((b) => b.text);
  const left = [...entries];
  for (const note of notes) {
    const at = left.findIndex((e) => e.how === "steer" && e.text.trim() === note.trim());
    if (at >= 0) left.splice(at, 1);
  }
  return left;
}

// The entries of a chat after its turn ended: steered texts the turn never took are reported by
// the "end" event's notes and leave the list; queued ones stay for the next turn.
export function afterTurn(entries) {
  return entries.filter((e) => e.how === "queue");
}

function load() {
  try {
    const stored = JSON.parse(globalThis.sessionStorage?.getItem(STORAGE_KEY) || "{}");
    return stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
  } catch {
    return {};
  }
}

const waiting = pageValue(load());

function store(next) {
  waiting.set(next);
  try {
    globalThis.sessionStorage?.setItem(STORAGE_KEY, JSON.stringify(next));
  } catch {
    // A window without session storage keeps the list until it is reloaded.
  }
}

export function waitingOf(chatId) {
  const all = waiting.get();
  return (chatId && Array.isArray(all[chatId]) && all[chatId]) || [];
}

export function setWaiting(chatId, entries) {
  const next = { ...waiting.get() };
  if (entries.length) next[chatId] = entries;
  else delete next[chatId];
  store(next);
}

export function addWaiting(chatId, entry) {
  setWaiting(chatId, [...waitingOf(chatId), entry]);
}

export function removeWaiting(chatId, id) {
  setWaiting(
    chatId,
    waitingOf(chatId).filter((e) => e.id !== id),
  );
}

// The first queued message of the chat, taken off the list; null when none waits.
export function takeQueued(chatId) {
  const entries = waitingOf(chatId);
  const at = entries.findIndex((e) => e.how === "queue");
  if (at < 0) return null;
  setWaiting(chatId, entries.filter((_, i) => i !== at));
  return entries[at];
}

// The hook: the chat's waiting messages, again after each change.
export function useWaiting(chatId) {
  const all = waiting.use();
  return (chatId && Array.isArray(all[chatId]) && all[chatId]) || [];
}
