import { describe, expect, test } from "vitest";
import { applyEvents, emptyReply, finalStatus, replyMessage, requestMessages, requestOptions, titleFiles } from "../src/chat/reply.js";

const streaming = { id: "m2", role: "assistant", content: "", reasoning: "", model: "m", status: "streaming", attachments: [], createdAt: 1, sources: [], blocks: [] };

describe("a reply built from its stream events", () => {
  test("recast moves the text shown so far into the reasoning; later text is shown", () => {
    const reply = applyEvents(emptyReply(), [
      { type: "reasoning", text: "план. " },
      { type: "delta", text: "думаю " },
      { type: "delta", text: "вслух" },
      { type: "recast", text: "думаю вслух" },
      { type: "reasoning", text: " и решаю" },
      { type: "delta", text: "Ответ: 4" },
    ]);
    expect(reply.reasoning).toBe("план. думаю вслух и решаю");
    expect(reply.content).toBe("Ответ: 4");
  });

  test("usage, sources and the closing event are kept; nothing after the close counts", () => {
    const reply = applyEvents(emptyReply(), [
      { type: "delta", text: "да" },
      { type: "sources", items: [{ title: "A", url: "https://a" }] },
      { type: "usage", input: 12, output: 3 },
      { type: "done", stopReason: "end_turn" },
      { type: "delta", text: " и ещё" },
    ]);
    expect(reply.content).toBe("да");
    expect(reply.end).toEqual({ status: "done", stopReason: "end_turn" });
    const message = replyMessage(streaming, reply, "done");
    expect(message).toMatchObject({ status: "done", content: "да", usage: { input: 12, output: 3 }, sources: [{ title: "A", url: "https://a" }], blocks: [] });
    expect(message).not.toHaveProperty("error");
  });

  test("a signed reasoning and the provider's own blocks are kept to be sent back", () => {
    const server = { type: "server_tool_use", id: "s1", name: "web_search", input: {} };
    const reply = applyEvents(emptyReply(), [
      { type: "reasoning", text: "хм" },
      { type: "signature", signature: "sig" },
      { type: "server", block: server },
      { type: "delta", text: "итог" },
    ]);
    expect(replyMessage(streaming, reply).blocks).toEqual([
      { type: "thinking", thinking: "хм", signature: "sig" },
      server,
      { type: "text", text: "итог" },
    ]);
  });

  test.each([
    ["an error event", [{ type: "error", message: "ключ не подошёл" }], false, { status: "error", error: "ключ не подошёл" }],
    ["a done event", [{ type: "done", stopReason: null }], false, { status: "done", error: null }],
    ["the stop button, whatever came", [{ type: "done", stopReason: "cancelled" }], true, { status: "stopped", error: null }],
    ["the stop button before any close", [], true, { status: "stopped", error: null }],
  ])("final status after %s", (_, events, stopped, expected) => {
    const reply = applyEvents(applyEvents(emptyReply(), [{ type: "delta", text: "часть" }]), events);
    const status = finalStatus(reply, stopped);
    expect(status).toEqual(expected);
    const message = replyMessage(streaming, reply, status.status, status.error);
    expect(message.content).toBe("часть");
    if (status.status === "error") expect(message.error).toBe("ключ не подошёл");
  });
});

describe("an llm_chat request from a chat", () => {
  const file = { path: "/a/b.png", name: "b.png", mime: "image/png", size: 10 };
  const messages = [
    { id: "1", role: "user", content: "вопрос", attachments: [file], status: "done" },
    { id: "2", role: "assistant", content: "ответ", reasoning: "скрыто", status: "done", blocks: [{ type: "text", text: "ответ" }] },
    { id: "3", role: "user", content: "ещё", attachments: [], status: "done" },
    { id: "4", role: "assistant", content: "обрыв", status: "error", error: "x" },
    { id: "5", role: "user", content: "и ещё", status: "done" },
    { id: "6", role: "assistant", content: "половина", status: "stopped" },
    { id: "7", role: "assistant", content: "", status: "streaming" },
  ];

  test("the history is the user's messages and the replies done or stopped, in the shape the back end reads", () => {
    expect(requestMessages(messages)).toEqual([
      { role: "user", content: "вопрос", attachments: [file], blocks: [] },
      { role: "assistant", content: "ответ", attachments: [], blocks: [{ type: "text", text: "ответ" }] },
      { role: "user", content: "ещё", attachments: [], blocks: [] },
      { role: "user", content: "и ещё", attachments: [], blocks: [] },
      { role: "assistant", content: "половина", attachments: [], blocks: [] },
    ]);
  });

  test("options follow the toggles preference", () => {
    expect(requestOptions({ toggles: { thinking: true, webSearch: false, mode: "x" } })).toEqual({ reasoning: true, webSearch: false });
    expect(requestOptions(null)).toEqual({ reasoning: false, webSearch: false });
  });

  test("the title request names the files by kind", () => {
    expect(
      titleFiles([file, { name: "a.mp3", mime: "audio/mpeg" }, { name: "r.pdf", mime: "application/pdf" }, { name: "x", mime: "" }]),
    ).toEqual([
      { name: "b.png", type: "image" },
      { name: "a.mp3", type: "audio" },
      { name: "r.pdf", type: "doc" },
      { name: "x", type: "doc" },
    ]);
  });
});
