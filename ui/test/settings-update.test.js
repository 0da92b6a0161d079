import { expect, test } from "vitest";
import { updateNotice, updateStatusText } from "../src/settings/updateNotice.js";

test.each([
  ["nothing known", null, null],
  ["an error is not announced in the banner", { state: "error", version: "1.2.0", error: "нет сети" }, null],
  ["an unknown state", { state: "checking", version: "1.2.0" }, null],
  ["a status without a version", { state: "available" }, null],
  ["found", { state: "available", version: "1.2.0", notes: null }, { install: true, progress: null }],
  ["ready", { state: "ready", version: "1.2.0", notes: "…" }, { install: true, progress: null }],
  ["downloading, half", { state: "downloading", version: "1.2.0", downloaded: 50, total: 100 }, { install: false, progress: 0.5 }],
  ["downloading, size unknown", { state: "downloading", version: "1.2.0", downloaded: 50, total: null }, { install: false, progress: null }],
  ["downloading, more than announced", { state: "downloading", version: "1.2.0", downloaded: 150, total: 100 }, { install: false, progress: 1 }],
  ["installing", { state: "installing", version: "1.2.0" }, { install: false, progress: null }],
])("%s", (_, status, expected) => {
  const notice = updateNotice(status);
  if (expected === null) expect(notice).toBeNull();
  else expect(notice).toMatchObject(expected);
});

test("the about page words every state, an error with the updater's text", () => {
  expect(updateStatusText({ state: "error", version: "1.2.0", error: "нет сети" })).toBe(
    "Не удалось обновиться до 1.2.0: нет сети",
  );
  expect(updateStatusText({ state: "downloading", version: "1.2.0", downloaded: 1, total: 4 })).toBe(
    "Обновление до 1.2.0. Загрузка… 25%",
  );
  expect(updateStatusText(null)).toBe("Проверка ещё не проводилась");
});
