import { describe, expect, test } from "vitest";
import { checkTime, updateLine, updateNotice, updateStatusText } from "../src/settings/updateNotice.js";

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

describe("the about page's status line and the check made there never disagree", () => {
  const now = new Date(2026, 11, 17, 15, 0);
  const at = new Date(2026, 11, 17, 14, 32).getTime();
  const available = { state: "available", version: "1.2.0", notes: null };
  const failedInstall = { state: "error", version: "1.2.0", error: "нет места" };
  test.each([
    ["nothing checked", null, null, { text: "Проверка ещё не проводилась", error: false }],
    ["a failed check says when", null, { at, found: null, error: "сервер ответил 503" },
      { text: "Не удалось проверить обновления в 14:32: сервер ответил 503", error: true }],
    ["a check that found nothing", null, { at, found: null, error: "" }, { text: "У вас последняя версия (проверено в 14:32)", error: false }],
    ["a found version before its status arrives", null, { at, found: "1.2.0", error: "" }, { text: "Найдена версия 1.2.0", error: false }],
    ["a found version: the status speaks", available, { at, found: "1.2.0", error: "" }, { text: "Доступна версия 1.2.0", error: false }],
    // A check that finds nothing keeps what was found before: never "the latest version" beside it.
    ["nothing found after a found version", available, { at, found: null, error: "" }, { text: "Доступна версия 1.2.0", error: false }],
    ["a failed check beside a found version", available, { at, found: null, error: "нет сети" },
      { text: "Доступна версия 1.2.0. Не удалось проверить обновления в 14:32: нет сети", error: true }],
    ["a failed installation", failedInstall, null, { text: "Не удалось обновиться до 1.2.0: нет места", error: true }],
    ["a failed installation, then nothing found", failedInstall, { at, found: null, error: "" },
      { text: "Не удалось обновиться до 1.2.0: нет места", error: true }],
  ])("%s", (_, status, check, expected) => {
    expect(updateLine(status, check, now)).toEqual(expected);
  });

  test("a check of another day names the day", () => {
    expect(checkTime(new Date(2026, 11, 16, 9, 5), now)).toBe("16 декабря в 09:05");
  });
});
