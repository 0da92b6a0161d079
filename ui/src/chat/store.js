// Changes to stored chats made by this page, one at a time per chat: each reads the chat as it is
// stored, changes it and saves it, so that a title, a finished reply and a rename made at the
// same moment never overwrite each other. Every save is announced on the bus ("chat-saved" with
// the chat) for the chat list and the open chat.
import { runCommand } from "../shared/bus.js";
import { loadChat, nowSeconds, saveChat } from "../shared/chats.js";

const queues = new Map();

function queued(id, work) {
  const before = queues.get(id) || Promise.resolve();
  const run = before.then(work, work);
  const tail = run.catch(() => {});
  queues.set(id, tail);
  tail.then(() => {
    if (queues.get(id) === tail) queues.delete(id);
  });
  return run;
}

async function store(chat) {
  const saved = { ...chat, updatedAt: nowSeconds() };
  await saveChat(saved);
  runCommand("chat-saved", saved);
  return saved;
}

// Saves a whole chat (a new one, or one this page holds in full); resolves with what was saved.
export function putChat(chat) {
  return queued(chat.id, () => store(chat));
}

// Re-reads the chat, applies `change` (which returns the changed chat, or null for no change)
// and saves it. `fallback` is used when the chat cannot be read (not saved yet).
export function updateChat(id, change, fallback = null) {
  return queued(id, async () => {
    let chat;
    try {
      chat = await loadChat(id);
    } catch (error) {
      if (!fallback) throw error;
      chat = fallback;
    }
    const changed = change(chat);
    return changed ? store(changed) : chat;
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
