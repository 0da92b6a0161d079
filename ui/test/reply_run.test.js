// A reply run against a fake shell channel: what it sends, what it stores, and how it renders.
import { beforeEach, expect, test } from "vitest";
import { updateStoredChat } from "./chat_update_fake.js";

const stored = new Map();
const posted = [];
let receive = null;
let frames = [];

globalThis.window = {
  __velmoIpc: {
    listen: (handler) => {
      receive = handler;
    },
    post: (text) => {
      const message = JSON.parse(text);
      posted.push(message);
      let answer = { ok: true, value: null };
      try {
        if (message.cmd === "local_chat_update") answer.value = updateStoredChat(stored, message.payload);
      } catch (error) {
        answer = { ok: false, error };
      }
      queueMicrotask(() => receive(JSON.stringify({ kind: "answer", id: message.id, ...answer })));
    },
  },
};
globalThis.document = { addEventListener() {} };
globalThis.requestAnimationFrame = (callback) => frames.push(callback);
globalThis.cancelAnimationFrame = (id) => {
  frames[id - 1] = () => {};
};

const { startReply } = await import("../src/chat/runs.js");
const { updateChat } = await import("../src/chat/store.js");
const { assistantMessage, newChat, userMessage } = await import("../src/shared/chats.js");

function settle() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function runFrames() {
  const pending = frames;
  frames = [];
  pending.forEach((callback) => callback());
}

function emit(channel, event) {
  receive(JSON.stringify({ kind: "channel", channel, message: event }));
}

// A saved chat with a question and its streaming reply, and the run started for it.
async function started() {
  const chat = newChat({ providerId: "p", model: "m" });
  const reply = assistantMessage("m");
  chat.messages = [userMessage("сколько?"), reply];
  stored.set(chat.id, structuredClone(chat));
  const run = startReply(chat, reply, { providerId: "p", model: "m", messages: [{ role: "user", content: "сколько?" }], options: {} });
  const frameCount = { n: 0 };
  run.subscribe(() => frameCount.n++);
  await settle();
  const call = posted.find((m) => m.cmd === "llm_chat" && m.payload.requestId === run.request.requestId);
  return { chat, run, channel: call.payload.onEvent.$channel, call, frameCount };
}

beforeEach(() => {
  posted.length = 0;
  frames = [];
});

test("channel messages are only queued; one frame applies them all and renders once", async () => {
  const { run, channel, call, frameCount } = await started();
  expect(call.payload).toMatchObject({ providerId: "p", model: "m", messages: [{ role: "user", content: "сколько?" }] });
  for (let i = 0; i < 50; i++) emit(channel, { type: "delta", text: `${i} ` });
  expect(frameCount.n).toBe(0);
  expect(frames).toHaveLength(1);
  runFrames();
  expect(frameCount.n).toBe(1);
  expect(run.message.content.startsWith("0 1 2 ")).toBe(true);
  expect(run.message.status).toBe("streaming");
  await settle();
  expect(performance.getEntriesByName("velmo:event")).toHaveLength(50);
  expect(performance.getEntriesByName("velmo:frame")).toHaveLength(1);
  run.stop();
  await settle();
});

test("the end is stored once, with usage, and keeps a title saved while the reply streamed", async () => {
  const { chat, run, channel } = await started();
  emit(channel, { type: "delta", text: "Четыре." });
  runFrames();
  await updateChat(chat.id, { fields: { title: "Счёт" } });
  emit(channel, { type: "usage", input: 5, output: 2 });
  emit(channel, { type: "done", stopReason: "end_turn" });
  runFrames();
  await settle();
  await settle();
  const saved = stored.get(chat.id);
  expect(saved.title).toBe("Счёт");
  expect(saved.messages[1]).toMatchObject({ status: "done", content: "Четыре.", usage: { input: 5, output: 2 } });
  expect(run.saved.title).toBe("Счёт");
  // Both changes name what they change; the page never saves the chat whole.
  expect(posted.filter((m) => m.cmd === "local_chat_save")).toHaveLength(0);
  expect(posted.filter((m) => m.cmd === "local_chat_update").map((m) => m.payload)).toEqual([
    { id: chat.id, fields: { title: "Счёт" }, messages: [] },
    { id: chat.id, fields: {}, messages: [run.message] },
  ]);
});

test("a reply whose chat was deleted meanwhile is not stored again, and says so", async () => {
  const { chat, run, channel } = await started();
  stored.delete(chat.id);
  emit(channel, { type: "delta", text: "Ответ" });
  emit(channel, { type: "done", stopReason: "end_turn" });
  runFrames();
  await settle();
  await settle();
  expect(stored.has(chat.id)).toBe(false);
  expect(run.saveError).toBe("Ответ не сохранён: чат не найден — возможно, его удалили");
});

test("stop cancels the request and stores the text so far, queued events included", async () => {
  const { chat, run, channel } = await started();
  emit(channel, { type: "delta", text: "Нача" });
  runFrames();
  emit(channel, { type: "delta", text: "ло" });
  run.stop();
  await settle();
  await settle();
  expect(posted.find((m) => m.cmd === "llm_cancel").payload).toEqual({ requestId: run.request.requestId });
  expect(stored.get(chat.id).messages[1]).toMatchObject({ status: "stopped", content: "Начало" });
  emit(channel, { type: "delta", text: " и ещё" });
  expect(run.message.content).toBe("Начало");
});

test("a refused request ends as an error with the back end's text", async () => {
  const chat = newChat({ providerId: "p", model: "" });
  const reply = assistantMessage("");
  chat.messages = [userMessage("?"), reply];
  stored.set(chat.id, structuredClone(chat));
  const original = window.__velmoIpc.post;
  window.__velmoIpc.post = (text) => {
    const message = JSON.parse(text);
    if (message.cmd !== "llm_chat") return original(text);
    queueMicrotask(() => receive(JSON.stringify({ kind: "answer", id: message.id, ok: false, error: "не выбрана модель" })));
  };
  try {
    startReply(chat, reply, { providerId: "p", model: "", messages: [], options: {} });
    await settle();
    await settle();
  } finally {
    window.__velmoIpc.post = original;
  }
  expect(stored.get(chat.id).messages[1]).toMatchObject({ status: "error", error: "не выбрана модель" });
});
