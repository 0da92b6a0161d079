import { expect, test } from "vitest";
import { contextItems } from "../src/shared/context_menu.js";

const entries = (place) => contextItems(place).map((item) => (item.disabled ? `(${item.label})` : item.label));

test.each([
  ["selected text", { selection: "слово" }, ["Скопировать"]],
  ["nothing selected on plain text: no menu", { selection: "" }, []],
  ["a link", { link: "https://example.org" }, ["Открыть ссылку", "Скопировать ссылку"]],
  ["a code block with a selection", { code: "x = 1", selection: "x" }, ["Скопировать", "Скопировать код"]],
  ["an empty code block still copies", { code: "" }, ["Скопировать код"]],
  [
    "a field with its text selected",
    { field: { readOnly: false, selected: true, empty: false } },
    ["Вырезать", "Скопировать", "Вставить", "Выделить всё"],
  ],
  [
    "an empty field",
    { field: { readOnly: false, selected: false, empty: true } },
    ["(Вырезать)", "(Скопировать)", "Вставить", "(Выделить всё)"],
  ],
  [
    "a read-only field",
    { field: { readOnly: true, selected: true, empty: false } },
    ["(Вырезать)", "Скопировать", "(Вставить)", "Выделить всё"],
  ],
])("the menu on %s", (_, place, expected) => {
  expect(entries(place)).toEqual(expected);
});

test("no entry navigates or reloads the page", () => {
  const all = [{ selection: "a", link: "https://example.org", code: "b" }, { field: { readOnly: false, selected: true, empty: false } }]
    .flatMap((place) => contextItems(place))
    .map((item) => item.id);
  expect(all.filter((id) => /reload|back|forward|stop/.test(id))).toEqual([]);
});
