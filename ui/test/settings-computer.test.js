import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { computerReady, computerStatusText, watchComputerStatus } from "../src/settings/computerStatus.js";

const ready = { supported: true, permissions: { input: true, screen: true } };

describe("the computer-use status line", () => {
  test.each([
    ["everything there", ready, "Экран, мышь и клавиатура доступны", true],
    ["no display", { supported: false, permissions: { input: false, screen: false } }, "Нет дисплея X11", false],
    ["no display, permissions left out", { supported: false }, "Нет дисплея X11", false],
    ["a Wayland session: its X server answers", { supported: false, permissions: { input: true, screen: true } }, "Сеанс Wayland: управление работает только в X11", false],
    ["a Wayland session whose X server has no XTEST", { supported: false, permissions: { input: false, screen: true } }, "Сеанс Wayland: управление работает только в X11", false],
    ["no XTEST", { supported: true, permissions: { input: false, screen: true } }, "X-сервер без расширения XTEST", false],
    ["no picture of the screen", { supported: true, permissions: { input: true, screen: false } }, "Снимок экрана X-сервера не читается", false],
    ["neither", { supported: true, permissions: {} }, "X-сервер без расширения XTEST; Снимок экрана X-сервера не читается", false],
    ["no answer", null, "Не удалось узнать, доступен ли экран", false],
  ])("%s", (_, status, text, isReady) => {
    expect(computerStatusText(status)).toBe(text);
    expect(computerReady(status)).toBe(isReady);
  });
});

describe("reading the status", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test("is read again every 2.5 s while something is missing, and no more once all is there", async () => {
    const answers = [{ supported: false, permissions: {} }, "fail", ready];
    const read = vi.fn(async () => {
      const answer = answers.shift();
      if (answer === "fail") throw "сбой";
      return answer;
    });
    const shown = [];
    const watch = watchComputerStatus(read, (outcome) => shown.push(outcome));
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([{ status: { supported: false, permissions: {} } }]);
    await vi.advanceTimersByTimeAsync(2499);
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(shown[1]).toEqual({ error: "сбой" });
    await vi.advanceTimersByTimeAsync(2500);
    expect(shown[2]).toEqual({ status: ready });
    await vi.advanceTimersByTimeAsync(10000);
    expect(read).toHaveBeenCalledTimes(3);
    watch.stop();
  });

  test("a recheck reads at once; only the latest read is shown and keeps one timer", async () => {
    let release;
    const slow = new Promise((resolve) => (release = resolve));
    const answers = [slow, { supported: true, permissions: { input: false, screen: true } }];
    const read = vi.fn(() => answers.shift() ?? ready);
    const shown = [];
    const watch = watchComputerStatus(read, (outcome) => shown.push(outcome));
    await watch.recheck();
    release(ready);
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([{ status: { supported: true, permissions: { input: false, screen: true } } }]);
    await vi.advanceTimersByTimeAsync(2500);
    expect(read).toHaveBeenCalledTimes(3);
    expect(shown.at(-1)).toEqual({ status: ready });
    await vi.advanceTimersByTimeAsync(10000);
    expect(read).toHaveBeenCalledTimes(3);
    watch.stop();
  });

  test("nothing is read or shown after the stop", async () => {
    const read = vi.fn(async () => ({ supported: false }));
    const shown = [];
    const watch = watchComputerStatus(read, (outcome) => shown.push(outcome));
    watch.stop();
    await vi.advanceTimersByTimeAsync(10000);
    expect(read).toHaveBeenCalledTimes(1);
    expect(shown).toEqual([]);
  });
});
