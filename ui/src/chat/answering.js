// The chats whose reply is still arriving (a model's stream or the agent's turn), kept for the
// page so that the chat list can mark them while another chat is open.
import { pageValue } from "../shared/page_value.js";

const answering = pageValue(new Set());

// `source` tells the model's replies from the agent's: a chat answers while either runs.
export function setAnswering(source, chatId, on) {
  if (!chatId) return;
  const key = `${source}\u0000${chatId}`;
  const now = answering.get();
  if (now.has(key) === on) return;
  const next = new Set(now);
  if (on) next.add(key);
  else next.delete(key);
  answering.set(next);
}

export function isAnswering(keys, chatId) {
  for (const key of keys) if (key.slice(key.indexOf("\u0000") + 1) === chatId) return true;
  return false;
}

export function useAnswering() {
  return answering.use();
}
