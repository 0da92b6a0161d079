// The title of a new chat, asked of the model once the first message has gone out.
import { callReply } from "../shared/api.js";
import { titleFiles } from "./reply.js";
import { updateChat } from "./store.js";

// Resolves when the title is stored (or none came, or the chat got one meanwhile: the chat keeps
// its own); rejects only when storing it failed.
export async function titleChat(chatId, { providerId, model, text, attachments }) {
  let title;
  try {
    title = await callReply("chat_title", { providerId, model, text: text.trim(), files: titleFiles(attachments) });
  } catch {
    return;
  }
  title = typeof title === "string" ? title.trim() : "";
  if (!title) return;
  await updateChat(chatId, { fields: { title }, expect: { title: "" } });
}
