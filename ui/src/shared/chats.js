// Local chats as the pages make them: the chat object of local_chat_get and local_chat_save is
// the chat's metadata with its messages beside them. Times are in seconds.
import { invoke } from "./api.js";

export function newId() {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
}

export function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

export function newChat({ providerId = "", model = "", title = "" } = {}) {
  const now = nowSeconds();
  return {
    id: newId(),
    title,
    providerId,
    model,
    pinned: false,
    createdAt: now,
    updatedAt: now,
    allow: [],
    archived: false,
    messages: [],
  };
}

export function userMessage(text, attachments = []) {
  return {
    id: newId(),
    role: "user",
    content: text,
    reasoning: "",
    status: "done",
    attachments,
    createdAt: nowSeconds(),
    sources: [],
    blocks: [],
  };
}

// A reply while it streams; its status becomes "done", "stopped" or "error" when it ends.
export function assistantMessage(model) {
  return {
    id: newId(),
    role: "assistant",
    content: "",
    reasoning: "",
    model,
    status: "streaming",
    attachments: [],
    createdAt: nowSeconds(),
    sources: [],
    blocks: [],
  };
}

// A chat whose last message is the user's, with no reply after it: a question saved elsewhere
// (the quick window) that the chat view answers as soon as it opens the chat.
export function awaitsReply(chat) {
  const messages = chat && Array.isArray(chat.messages) ? chat.messages : [];
  return messages.length > 0 && messages[messages.length - 1].role === "user";
}

export function saveChat(chat) {
  return invoke("local_chat_save", { chat: { ...chat, updatedAt: nowSeconds() } });
}

export function loadChat(id) {
  return invoke("local_chat_get", { id });
}
