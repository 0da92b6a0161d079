import { expect, test } from "vitest";
import { chatSections } from "../src/sidebar/sections.js";

const noon = Math.floor(new Date(2025, 4, 15, 12, 0, 0).getTime() / 1000);
const hours = (n) => noon - n * 3600;

const chats = [
  { id: "old", updatedAt: hours(24 * 30), cwd: "/home/u/site" },
  { id: "today", updatedAt: hours(1), group: "g2", cwd: "/home/u/app" },
  { id: "yesterday", updatedAt: hours(20), group: "gone" },
  { id: "week", updatedAt: hours(24 * 4), group: "g1", cwd: "/home/u/app/" },
  { id: "pinned", updatedAt: hours(24 * 60), pinned: true, group: "g1" },
  { id: "archived", updatedAt: hours(2), archived: true, pinned: true },
];
const groups = [
  { id: "g1", name: "Работа", color: "#f00" },
  { id: "g2", name: "Дом", color: "#0f0" },
];

function shape(result) {
  return [result.sections.map((s) => [s.title, s.chats.map((c) => c.id)]), result.archived.map((c) => c.id)];
}

test.each([
  [
    "time",
    [
      ["Закреплённые", ["pinned"]],
      ["Сегодня", ["today"]],
      ["Вчера", ["yesterday"]],
      ["Последние 7 дней", ["week"]],
      ["Ранее", ["old"]],
    ],
  ],
  [
    "groups",
    [
      ["Закреплённые", ["pinned"]],
      ["Работа", ["week"]],
      ["Дом", ["today"]],
      ["Без группы", ["yesterday", "old"]],
    ],
  ],
  [
    "projects",
    [
      ["Закреплённые", ["pinned"]],
      ["app", ["today", "week"]],
      ["site", ["old"]],
      ["Без проекта", ["yesterday"]],
    ],
  ],
])("sections by %s: pinned first, empty sections left out, archived apart", (view, expected) => {
  expect(shape(chatSections(chats, { sidebarView: view, groups }, noon))).toEqual([expected, ["archived"]]);
});
