import { readFileSync } from "node:fs";
import { expect, test } from "vitest";
import { currentAccelerator, defaultKeybindings, keybindingPatch } from "../src/settings/keybindings.js";

test("the commands and their defaults are the back end's", () => {
  const header = readFileSync(new URL("../../src/settings/prefs.hpp", import.meta.url), "utf8");
  const table = header.slice(header.indexOf("default_accelerators"));
  const rows = [...table.matchAll(/\{"([a-z-]+)", "((?:[^"\\]|\\.)*)"\}/g)].map(([, id, text]) => [
    id,
    text.replace(/\\(.)/g, "$1"),
  ]);
  expect(defaultKeybindings.map((row) => [row.id, row.accelerator])).toEqual(rows);
});

const find = defaultKeybindings.find((row) => row.id === "find");

test.each([
  ["no binding: the default", {}, "CmdOrCtrl+F"],
  ["a binding", { find: "CmdOrCtrl+Shift+F" }, "CmdOrCtrl+Shift+F"],
  ["an empty binding: no keys", { find: "" }, ""],
])("the field shows %s", (_, keybindings, shown) => {
  expect(currentAccelerator(keybindings, find)).toBe(shown);
});

test.each([
  ["the default drops the binding", " CmdOrCtrl+F ", null],
  ["an emptied field stores no keys", "  ", ""],
  ["other keys are stored trimmed", " Alt+F ", "Alt+F"],
])("typed: %s", (_, typed, stored) => {
  expect(keybindingPatch(find, typed)).toEqual({ find: stored });
});
