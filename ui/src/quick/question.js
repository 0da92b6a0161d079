// A question from the quick window: saved as a new chat with the default model, then opened in
// the main window, whose chat view answers it.
import { invoke } from "../shared/api.js";
import { newChat, saveChat, userMessage } from "../shared/chats.js";
import { splitModelKey } from "../shared/models.js";
import { chatRoute } from "../shared/router.js";

export const noModelHint = "Выберите модель по умолчанию в настройках главного окна";

// Resolves with null for a blank question, {hint} when no default model is set (nothing is
// saved then), or {chatId} once the chat is saved and the main window asked to open it.
// Rejects with the back end's message when the chat cannot be saved.
export async function askInMain(text, prefs) {
  const question = typeof text === "string" ? text.trim() : "";
  if (!question) return null;
  const model = splitModelKey(prefs?.model ?? "");
  if (!model) return { hint: noModelHint };
  const chat = newChat({ providerId: model.providerId, model: model.model });
  chat.messages.push(userMessage(question));
  await saveChat(chat);
  await invoke("open_in_main", { path: chatRoute(chat.id) });
  return { chatId: chat.id };
}

// What a key press in the field does: "send" (Enter), "hide" (Escape) or nothing (Shift+Enter
// makes a new line; Enter while an input method composes belongs to it).
export function quickKeyAction(event) {
  if (event.key === "Escape") return "hide";
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) return "send";
  return null;
}
