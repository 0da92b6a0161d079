// The agent's runs of a page against a fake back end: what the page calls, that it follows the
// "agent" event and agent_runs, and that it never stores a reply itself.
import { beforeEach, expect, test } from "vitest";
import { callsOf, emitEvent, fakeShell } from "./settings-fake-shell.js";

const frames = [];
globalThis.requestAnimationFrame = (callback) => frames.push(callback);

const { agentRun, followAgent, startAgent, watchAgent } = await import("../src/chat/agentRuns.js");
const { onCommand } = await import("../src/shared/bus.js");

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const runFrames = () => frames.splice(0).forEach((callback) => callback());

const stored = { id: "c1", title: "", messages: [{ id: "u1", role: "user", content: "почини тест" }] };
const finished = { ...stored, messages: [...stored.messages, { id: "m2", role: "assistant", status: "done", content: "Готово." }] };
const agent = (type, more = {}) => emitEvent("agent", { type, chatId: "c1", msgId: "m2", ...more });

// A frame left from a test before runs now, so that the next change asks for a frame of its own.
beforeEach(runFrames);

test("a reloaded page rebuilds the running replies from agent_runs and goes on with the events", async () => {
  const block = { type: "tool_use", id: "t1", name: "Edit", input: { file_path: "/p/a.txt" } };
  fakeShell({
    agent_runs: () => [
      { chatId: "c0", msgId: "m0", state: { blocks: [block], asks: [{ id: "t1", tool: "Edit" }], outputs: {}, running: null, input: 3, output: 1, context: 4 } },
    ],
  });
  followAgent();
  await settle();
  expect(agentRun("c0").state).toMatchObject({ blocks: [block], asks: [{ id: "t1" }], usage: { input: 3, output: 1, context: 4 } });
  emitEvent("agent", { type: "answered", chatId: "c0", msgId: "m0", id: "t1" });
  emitEvent("agent", { type: "block", chatId: "c0", msgId: "m0", block: { type: "tool_result", tool_use_id: "t1", content: "ok" } });
  expect(agentRun("c0").state.asks).toEqual([]);
  expect(agentRun("c0").state.blocks).toHaveLength(2);
});

test("a reply started by the page: events heard before the answer, the end read back, nothing saved", async () => {
  fakeShell({
    agent_start: () => {
      // The back end announces the turn before it answers.
      agent("start");
      agent("delta", { text: "Смотрю" });
      return null;
    },
    local_chat_get: () => finished,
  });
  const seen = [];
  const stop = watchAgent("c1", (run) => seen.push(run));
  const saved = [];
  const off = onCommand("chat-saved", (chat) => saved.push(chat));

  const refused = await startAgent("c1", "m2", { providerId: "p", model: "m", options: { mode: "default" } });
  expect(refused).toBeNull();
  expect(callsOf("agent_start")).toEqual([{ chatId: "c1", msgId: "m2", providerId: "p", model: "m", options: { mode: "default" } }]);
  expect(agentRun("c1").state.blocks).toEqual([{ type: "text", text: "Смотрю" }]);

  agent("todos", { todos: [{ content: "тест", status: "in_progress", activeForm: "Чиню тест" }] });
  agent("ask", { request: { id: "t1", tool: "Bash" } });
  runFrames();
  // The watcher hears of the run itself, once per frame.
  expect(seen.at(-1)).toBe(agentRun("c1"));
  expect(agentRun("c1").todos).toHaveLength(1);
  expect(agentRun("c1").state.asks).toHaveLength(1);

  agent("end", { status: "done", error: null, notes: [] });
  await settle();
  await settle();
  expect(agentRun("c1")).toBeNull();
  expect(saved).toEqual([finished]);
  expect(seen.at(-1)).toMatchObject({ saved: finished, state: { end: { status: "done" } } });
  expect(callsOf("local_chat_save")).toEqual([]);
  expect(callsOf("local_chat_update")).toEqual([]);
  stop();
  off();
});

test("a refused start leaves no run and gives the back end's text", async () => {
  fakeShell({
    agent_start: () => {
      throw "в этом чате уже идёт ответ — дождитесь его или остановите";
    },
  });
  const refused = await startAgent("c1", "m3", { providerId: "p", model: "m", options: {} });
  expect(refused).toBe("в этом чате уже идёт ответ — дождитесь его или остановите");
  expect(agentRun("c1")).toBeNull();
});

test("a reply the page did not start is followed from its first event, and after the plan the chat keeps the new mode", async () => {
  fakeShell({ local_chat_update: ({ fields }) => ({ ...stored, ...fields }) });
  emitEvent("agent", { type: "block", chatId: "c2", msgId: "m9", block: { type: "tool_use", id: "t1", name: "Read", input: {} } });
  expect(agentRun("c2")).toMatchObject({ msgId: "m9", state: { blocks: [{ type: "tool_use", id: "t1" }] } });
  emitEvent("agent", { type: "mode", chatId: "c2", mode: "acceptEdits" });
  await settle();
  await settle();
  // Only the mode is named: the reply the agent stores is not the page's to write.
  expect(callsOf("local_chat_update")).toEqual([{ id: "c2", fields: { mode: "acceptEdits" }, messages: [] }]);
  expect(callsOf("local_chat_save")).toEqual([]);
});
