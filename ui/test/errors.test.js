// The page's errors: the way out of a reply's error, and texts from outside kept inside a sentence.
import { describe, expect, test } from "vitest";
import "./settings-fake-shell.js";
import { errorText } from "../src/shared/api.js";
import { parseRoute, settingsRoute } from "../src/shared/router.js";
import { replyWayOut } from "../src/chat/wayOut.js";

describe("the way out of a reply's error", () => {
  const toSettings = { label: "Открыть настройки провайдера", route: "/settings/providers/p%2F1" };
  test.each([
    ["a refused key", "Провайдер ответил ошибкой 401: ключ не подошёл", "p/1", toSettings],
    ["no access", "Провайдер ответил ошибкой 403: Forbidden", "p/1", toSettings],
    ["no connection to a local server", "Нет связи с 127.0.0.1:9 (Connection refused) — проверьте, что программа с моделями запущена (попыток: 4)", "p/1", toSettings],
    ["no answer within the connection's time", "Api.example.com не ответил вовремя", "p/1", toSettings],
    ["another link failure", "Ошибка связи с api.example.com: SSL connect error", "p/1", toSettings],
    ["another status", "Провайдер ответил ошибкой 429: слишком много запросов или закончилась квота", "p/1", null],
    ["a status that only begins with 401", "Провайдер ответил ошибкой 4010", "p/1", null],
    ["a stream cut short", "Ответ оборвался: нет связи с 127.0.0.1:9 (Connection reset)", "p/1", null],
    ["the service's own models", "Провайдер ответил ошибкой 403: нет доступа", "velmo", null],
    ["no provider known", "Провайдер ответил ошибкой 401: ключ не подошёл", null, null],
  ])("%s", (_, error, providerId, expected) => {
    expect(replyWayOut(error, providerId)).toEqual(expected);
  });

  test("the route opens that provider in the settings", () => {
    expect(parseRoute(settingsRoute("providers", "p/1"))).toEqual({ name: "settings", part: "providers", item: "p/1" });
    expect(parseRoute("/settings/about")).toEqual({ name: "settings", part: "about", item: null });
  });
});

test.each([
  ["a Russian message as it is", "нет связи", "нет связи"],
  ["a library's words inside a sentence", "the shell's command channel is missing", "Ошибка: the shell's command channel is missing"],
  ["a thrown error's message", new TypeError("Load failed"), "Ошибка: Load failed"],
  ["nothing said", "", "Ошибка"],
])("errorText: %s", (_, error, expected) => {
  expect(errorText(error)).toBe(expected);
});
