import { describe, expect, test } from "vitest";
import { replyItems, toolSummary } from "../src/chat/agent.js";
import { browserHost, browserLine, browserScript } from "../src/chat/browser.js";

describe("a Browser call's line", () => {
  test.each([
    [{ action: "open", url: "http://127.0.0.1:8080/" }, "Открыть 127.0.0.1:8080/"],
    [{ action: "open", url: " HTTPS://example.org/a?b " }, "Открыть example.org/a?b"],
    [{ action: "open", url: "file:///etc/passwd" }, "Открыть file:///etc/passwd"],
    [{ action: "open" }, "Открыть"],
    [{ action: "screenshot" }, "Снимок страницы"],
    [{ action: "click", index: 3 }, "Нажать [3]"],
    [{ action: "click", index: "+4" }, "Нажать [4]"],
    [{ action: "click", index: -1 }, "Нажать"],
    [{ action: "click" }, "Нажать"],
    [{ action: "type", index: 2, text: "secret" }, "Ввести в [2]"],
    [{ action: "back" }, "Назад"],
    [{ action: "eval", script: "1+1" }, "Скрипт"],
    [{ action: "close" }, "Закрыть вкладку"],
    [{ action: "snapshot" }, "Страница"],
    [{}, "Страница"],
    [null, "Страница"],
    [{ action: "zoom" }, "Браузер: «zoom»"],
  ])("%j reads %j", (input, line) => {
    expect(browserLine(input)).toBe(line);
  });

  test("is the call's summary", () => {
    const block = { type: "tool_use", id: "b1", name: "Browser", input: { action: "click", index: 3 } };
    expect(toolSummary(block)).toBe("Нажать [3]");
    expect(replyItems([block])[0].summary).toBe("Нажать [3]");
  });
});

test("an open names its host; an eval its script", () => {
  expect(browserHost({ action: "open", url: " http://127.0.0.1:8080/x " })).toBe("127.0.0.1");
  expect(browserHost({ action: "open", url: "example.com" })).toBe(null);
  expect(browserHost({ action: "open" })).toBe(null);
  expect(browserScript({ action: "eval", script: "document.title" })).toBe("document.title");
  expect(browserScript({ action: "eval" })).toBe("");
  expect(browserScript({ action: "open", script: "x" })).toBe(null);
});
