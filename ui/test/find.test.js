import { expect, test } from "vitest";
import { countLabel, findMatches, stepMatch } from "../src/chat/find.js";

// The text of each match, cut out of the nodes by its positions.
function cut(texts, match) {
  const [[a, from], [b, to]] = [match.start, match.end];
  if (a === b) return texts[a].slice(from, to);
  return texts[a].slice(from) + texts.slice(a + 1, b).join("") + texts[b].slice(0, to);
}

test.each([
  ["in one node, whatever the case", ["Светлячок светит. СВЕТЛЯЧОК спит."], "светлячок", ["Светлячок", "СВЕТЛЯЧОК"]],
  ["across nodes (a word half in bold)", ["Ночью свет", "ляч", "ок горит"], "светлячок", ["светлячок"]],
  ["ending where a node ends", ["ищи слово", " дальше"], "слово", ["слово"]],
  ["ё found as е and е as ё", ["Ёлка и елка"], "ёлка", ["Ёлка", "елка"]],
  ["matches never overlap", ["аааа"], "аа", ["аа", "аа"]],
  ["nothing typed: nothing found", ["текст"], "  ", []],
  ["not there", ["текст"], "слово", []],
])("finds %s", (_, texts, query, expected) => {
  const matches = findMatches(texts, query);
  expect(matches.map((match) => cut(texts, match))).toEqual(expected);
});

test("a match that ends with a node ends in that node, not at the start of the next", () => {
  const [match] = findMatches(["ab", "cd"], "ab");
  expect(match).toEqual({ start: [0, 0], end: [0, 2] });
});

test.each([
  [0, 2, false, 1],
  [1, 2, false, 0],
  [0, 2, true, 1],
  [-1, 3, false, 0],
  [-1, 3, true, 2],
  [0, 0, false, -1],
])("from %i of %i (backwards: %s) the next is %i", (current, count, backwards, next) => {
  expect(stepMatch(current, count, backwards)).toBe(next);
});

test.each([
  [0, 2, "светлячок", "1 из 2"],
  [1, 2, "светлячок", "2 из 2"],
  [-1, 0, "светлячок", "Нет совпадений"],
  [-1, 0, "", ""],
])("the count for %i of %i, query «%s», reads «%s»", (current, count, query, label) => {
  expect(countLabel(current, count, query)).toBe(label);
});
