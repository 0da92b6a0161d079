import { describe, expect, test } from "vitest";
import { replyItems, toolSummary } from "../src/chat/agent.js";
import { computerLine, pointText, resultPicture, toolAction } from "../src/chat/computer.js";

describe("a Computer call's line", () => {
  test.each([
    [{ action: "screenshot" }, "Снимок экрана"],
    [{ action: " left_click ", coordinate: [500, 400] }, "Клик в точке 500, 400"],
    [{ action: "left_click", coordinate: [512.5, 299.5], text: "shift+cmd" }, "Клик в точке 513, 300 с shift+cmd"],
    [{ action: "right_click", coordinate: [1, 2] }, "Правый клик в точке 1, 2"],
    [{ action: "middle_click", coordinate: [1, 2], text: "  " }, "Средний клик в точке 1, 2"],
    [{ action: "double_click", coordinate: [1, 2] }, "Двойной клик в точке 1, 2"],
    [{ action: "triple_click", coordinate: [1, 2] }, "Тройной клик в точке 1, 2"],
    [{ action: "left_click", coordinate: ["a", 5] }, "Клик"],
    [{ action: "left_click" }, "Клик"],
    [{ action: "mouse_move", coordinate: [10, 10] }, "Мышь в точке 10, 10"],
    [{ action: "left_click_drag", start_coordinate: [1, 2], coordinate: [30, 40] }, "Перетаскивание из 1, 2 в 30, 40"],
    [{ action: "left_click_drag", coordinate: [30, 40] }, "Перетаскивание в 30, 40"],
    [{ action: "type", text: "привет, мир!" }, "Ввод текста: 12 симв."],
    [{ action: "type", text: "😀a" }, "Ввод текста: 2 симв."],
    [{ action: "type" }, "Ввод текста: 0 симв."],
    [{ action: "key", text: "ctrl+s" }, "Клавиши ctrl+s"],
    [{ action: "key", text: 5 }, "Клавиши"],
    [{ action: "scroll", coordinate: [500, 400] }, "Прокрутка вниз на 3 в точке 500, 400"],
    [{ action: "scroll", coordinate: [5, 6], scroll_direction: "up", scroll_amount: 100 }, "Прокрутка вверх на 30 в точке 5, 6"],
    [{ action: "scroll", scroll_direction: "left", scroll_amount: 0 }, "Прокрутка влево на 1"],
    [{ action: "scroll", scroll_direction: "right", scroll_amount: 2.5, text: "shift" }, "Прокрутка вправо на 3 с shift"],
    [{ action: "scroll", scroll_direction: "sideways" }, "Прокрутка «sideways» на 3"],
    [{ action: "wait" }, "Пауза 1 с"],
    [{ action: "wait", duration: 2.5 }, "Пауза 2.5 с"],
    [{ action: "wait", duration: 30 }, "Пауза 10 с"],
    [{ action: "wait", duration: -2 }, "Пауза 0 с"],
    [{ action: "cursor_position" }, "Где курсор"],
    [{ action: "zoom" }, "Компьютер: «zoom»"],
    [{}, "Компьютер"],
    [null, "Компьютер"],
  ])("%j reads %j", (input, line) => {
    expect(computerLine(input)).toBe(line);
  });

  test("points are rounded halves away from zero", () => {
    expect(pointText(512.5, 299.5)).toBe("513, 300");
    expect(pointText(-0.5, 0.49)).toBe("-1, 0");
  });

  test("is the call's summary", () => {
    const block = { type: "tool_use", id: "c1", name: "Computer", input: { action: "key", text: "ctrl+s" } };
    expect(toolSummary(block)).toBe("Клавиши ctrl+s");
    expect(replyItems([block])[0].summary).toBe("Клавиши ctrl+s");
  });
});

describe("the action a call names", () => {
  test.each([
    ["Computer", { action: " screenshot " }, "screenshot"],
    ["Computer", {}, ""],
    ["Browser", { action: "open", url: "http://x" }, "open"],
    ["Browser", {}, "snapshot"],
    ["Browser", { action: 3 }, "snapshot"],
    ["Bash", { action: "x" }, null],
  ])("%s %j → %j", (name, input, action) => {
    expect(toolAction(name, input)).toBe(action);
  });
});

test("a result's picture is its image with a path", () => {
  const image = { path: "/a/screen.jpg", name: "screen.jpg", mime: "image/jpeg", size: 10 };
  expect(resultPicture({ type: "tool_result", content: "x", image })).toBe(image);
  expect(resultPicture({ content: "x" })).toBe(null);
  expect(resultPicture({ image: null })).toBe(null);
  expect(resultPicture({ image: { path: "" } })).toBe(null);
  expect(resultPicture(null)).toBe(null);
});
