// A reply that waits with nothing arriving: the run says so after its silence, on the page's
// clock (made controllable here), and forgets it as soon as anything comes.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { updateStoredChat } from "./chat_update_fake.js";
import { callsOf, emitChannel, fakeShell } from "./settings-fake-shell.js";

globalThis.requestAnimationFrame = () => 1;
globalThis.cancelAnimationFrame = () => {};

const { silenceWait, startReply } = await import("../src/chat/runs.js");
const { assistantMessage, newChat, userMessage } = await import("../src/shared/chats.js");

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  const chats = new Map();
  fakeShell({
    llm_chat: () => null,
    llm_cancel: () => null,
    local_chat_update: (args) => updateStoredChat(chats, args),
  });
});
afterEach(() => vi.useRealTimers());

async function started() {
  const chat = newChat({ providerId: "p", model: "m" });
  const reply = assistantMessage("m");
  chat.messages = [userMessage("ты здесь?"), reply];
  const run = startReply(chat, reply, { providerId: "p", model: "m", messages: [], options: {} });
  const heard = [];
  run.subscribe(() => heard.push(run.waiting));
  await vi.advanceTimersByTimeAsync(0);
  return { run, heard, channel: callsOf("llm_chat")[0].onEvent };
}

test("the silence is said after its wait, not before, and ends with the first event", async () => {
  const { run, heard, channel } = await started();
  await vi.advanceTimersByTimeAsync(silenceWait - 1);
  expect(run.waiting).toBe(false);
  await vi.advanceTimersByTimeAsync(1);
  expect(run.waiting).toBe(true);
  expect(heard).toEqual([true]);

  emitChannel(channel, { type: "delta", text: "Да" });
  expect(run.waiting).toBe(false);
  // Each event starts the wait again.
  await vi.advanceTimersByTimeAsync(silenceWait - 1);
  expect(run.waiting).toBe(false);
  await vi.advanceTimersByTimeAsync(1);
  expect(run.waiting).toBe(true);
  run.stop();
});

test("a stopped reply is silent no more", async () => {
  const { run } = await started();
  await vi.advanceTimersByTimeAsync(silenceWait);
  expect(run.waiting).toBe(true);
  run.stop();
  expect(run.waiting).toBe(false);
  await vi.advanceTimersByTimeAsync(silenceWait * 3);
  expect(run.waiting).toBe(false);
});
