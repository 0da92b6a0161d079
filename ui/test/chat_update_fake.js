// The back end's local_chat_update over chats kept in a Map, for the tests' fake shells: only the
// named fields change (null removes one), each message takes the place of the stored one with its
// id or goes at the end, and nothing changes while `expect` does not hold.
export function updateStoredChat(chats, { id, fields = {}, messages = [], expect = null }) {
  const stored = chats.get(id);
  if (!stored) throw "чат не найден — возможно, его удалили";
  const holds = !expect || Object.entries(expect).every(([key, value]) => (stored[key] ?? null) === value);
  if (!holds) return structuredClone(stored);
  const next = structuredClone(stored);
  for (const [key, value] of Object.entries(fields)) {
    if (value === null) delete next[key];
    else next[key] = value;
  }
  next.messages = [...(next.messages || [])];
  for (const message of messages) {
    const at = next.messages.findIndex((m) => m.id === message.id);
    if (at >= 0) next.messages[at] = structuredClone(message);
    else next.messages.push(structuredClone(message));
  }
  chats.set(id, next);
  return structuredClone(next);
}
