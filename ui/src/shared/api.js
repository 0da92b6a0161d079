// Calls to the back end, as the pages use them. Every failure of a command arrives as a text in
// Russian, ready to show; `errorText` turns anything else thrown into one.
import { Channel, invoke, listen } from "../ipc.js";

export { Channel, invoke, listen };

// A command answered on its `reply` channel: resolves with the value of its one message, rejects
// with its error.
export function callReply(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const reply = new Channel((message) => {
      reply.close();
      if (message && message.ok) resolve(message.value);
      else reject(message && typeof message.error === "string" ? message.error : "нет ответа");
    });
    invoke(cmd, { ...args, reply }).catch((error) => {
      reply.close();
      reject(error);
    });
  });
}

// A failure as the user reads it. The back end's messages are Russian sentences already; a text
// from a library or the web engine (no Russian in it) is put inside one, never shown alone.
export function errorText(error) {
  const text = failureText(error);
  if (hasRussian(text)) return text;
  return text.trim() ? `Ошибка: ${text}` : "Ошибка";
}

// The text of a failure as it came, for a caller that puts it inside a sentence of its own.
export function failureText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

export function hasRussian(text) {
  return /[\u0400-\u04FF]/.test(text);
}

// Subscribes for as long as the returned function is not called.
export function onEvent(name, handler) {
  let stop = null;
  let stopped = false;
  listen(name, (event) => handler(event.payload)).then((unlisten) => {
    if (stopped) unlisten();
    else stop = unlisten;
  });
  return () => {
    stopped = true;
    if (stop) stop();
  };
}

// A state that the back end announces by an event and answers by a command: `apply` gets each
// event's payload, and the command's answer unless an event, which is newer, came first.
// `failed` is called when the command fails.
export function followState(command, event, apply, failed = () => {}) {
  let heard = false;
  onEvent(event, (payload) => {
    heard = true;
    apply(payload);
  });
  invoke(command).then((value) => heard || apply(value), failed);
}

// The window's appearance follows the theme preference; a failure is of no consequence.
export function setWindowTheme(theme) {
  const value = theme === "light" || theme === "dark" ? theme : null;
  invoke("plugin:window|set_theme", { value }).catch(() => {});
}

// A path of this machine as the pages may show it: through the shell's local-file scheme.
export function assetUrl(path) {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

// The service's own models ("velmo" as the provider id); the service has no list of them to ask.
export const serviceModels = [
  { id: "velmo-chat", name: "Вельмо" },
  { id: "velmo-chat-pro", name: "Вельмо Про" },
];
