import { beforeEach, describe, expect, test } from "vitest";
import { callsOf, fakeShell } from "./settings-fake-shell.js";

const { askInMain, noModelHint, quickKeyAction } = await import("../src/quick/question.js");

describe("a question from the quick window", () => {
  let saved;
  beforeEach(() => {
    saved = [];
    fakeShell({
      local_chat_save: ({ chat }) => {
        saved.push(chat);
        return chat;
      },
      open_in_main: () => null,
    });
  });

  test("is saved as a new chat with the default model, then opened in the main window", async () => {
    const outcome = await askInMain("  Сколько будет 2+2?\n", { model: "p1:gpt:mini" });
    expect(saved).toHaveLength(1);
    const [chat] = saved;
    expect(chat).toMatchObject({ providerId: "p1", model: "gpt:mini", archived: false });
    expect(chat.messages).toHaveLength(1);
    expect(chat.messages[0]).toMatchObject({ role: "user", content: "Сколько будет 2+2?", status: "done" });
    expect(outcome).toEqual({ chatId: chat.id });
    expect(callsOf("open_in_main")).toEqual([{ path: `/chat/${encodeURIComponent(chat.id)}` }]);
  });

  test.each([
    ["no default model", "", { hint: noModelHint }],
    ["a model without its provider", ":m", { hint: noModelHint }],
    ["no preferences at all", undefined, { hint: noModelHint }],
  ])("with %s it only hints", async (_, model, expected) => {
    expect(await askInMain("Вопрос", model === undefined ? null : { model })).toEqual(expected);
    expect(saved).toEqual([]);
    expect(callsOf("open_in_main")).toEqual([]);
  });

  test("a blank question does nothing", async () => {
    expect(await askInMain(" \n\t", { model: "p1:m" })).toBeNull();
    expect(saved).toEqual([]);
  });

  test("a refused save is reported and nothing is opened", async () => {
    fakeShell({
      local_chat_save: () => {
        throw "не удалось сохранить чат: диск полон";
      },
    });
    await expect(askInMain("Вопрос", { model: "p1:m" })).rejects.toBe("не удалось сохранить чат: диск полон");
    expect(callsOf("open_in_main")).toEqual([]);
  });
});

test.each([
  [{ key: "Enter" }, "send"],
  [{ key: "Enter", shiftKey: true }, null],
  [{ key: "Enter", isComposing: true }, null],
  [{ key: "Escape" }, "hide"],
  [{ key: "a" }, null],
])("the key %o", (event, action) => {
  expect(quickKeyAction(event)).toBe(action);
});
