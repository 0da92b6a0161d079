// Changes to stored chats made by this page, one at a time per chat. A new chat is saved whole;
// a stored chat is changed only in what the page names (local_chat_update): some of its fields
// and the messages the page itself wrote, applied by the back end to the chat as it is stored at
// that moment, so that a title, a rename, a mode and the agent's reply stored at the same moment
// never overwrite each other. A save is announced on the bus ("chat-saved" with the chat as
// stored) for the chat list and the open chat, unless a later change of the chat waits behind it:
// that one announces a newer chat, and the open chat never shows an older one in between.
import { invoke } from "../shared/api.js";
import { runCommand } from "../shared/bus.js";
import { loadChat, nowSeconds, saveChat } from "../shared/chats.js";

const queues = new Map();
const waiting = new Map();

function queued(id, work) {
  waiting.set(id, (waiting.get(id) || 0) + 1);
  const before = queues.get(id) || Promise.resolve();
  const run = before.then(work, work).finally(() => {
    const left = waiting.get(id) - 1;
    if (left > 0) waiting.set(id, left);
    else waiting.delete(id);
  });
  const tail = run.catch(() => {});
  queues.set(id, tail);
  tail.then(() => {
    if (queues.get(id) === tail) queues.delete(id);
  });
  return run;
}

// Called by a queued change of `chat` (which counts itself among the waiting).
function announce(chat) {
  if ((waiting.get(chat.id) || 0) <= 1) runCommand("chat-saved", chat);
}

// Saves a new chat whole (its id is fresh, so no stored copy can be lost); resolves with what
// was saved.
export function putChat(chat) {
  return queued(chat.id, async () => {
    const saved = { ...chat, updatedAt: nowSeconds() };
    await saveChat(saved);
    announce(saved);
    return saved;
  });
}

// Changes the stored chat `id`: `fields` ({title, providerId, model, pinned, archived, cwd, mode,
// group}; null removes cwd, mode or group), `messages` (each in place of the stored one with its
// id, or at the end), and only while the stored chat holds the values of `expect`. Resolves with
// the chat as stored afterwards; rejects with the back end's message (a chat not stored).
export function updateChat(id, { fields = {}, messages = [], expect = null } = {}) {
  return queued(id, async () => {
    const saved = await invoke("local_chat_update", { id, fields, messages, ...(expect ? { expect } : {}) });
    announce(saved);
    return saved;
  });
}

// Reads the stored chat again, after this page's changes of it that went before, and announces
// it: an answer read apart from them could come after a later change's and show an older chat.
export function reloadChat(id) {
  return queued(id, async () => {
    const chat = await loadChat(id);
    announce(chat);
    return chat;
  });
}

// A message put in place of the one with the same id, or added at the end.
export function withMessage(chat, message) {
  const messages = Array.isArray(chat.messages) ? [...chat.messages] : [];
  const at = messages.findIndex((m) => m.id === message.id);
  if (at >= 0) messages[at] = message;
  else messages.push(message);
  return { ...chat, messages };
}
