import { readFileSync } from "node:fs";
import { expect, test } from "vitest";
import {
  acceleratorLabel,
  currentAccelerator,
  defaultKeybindings,
  keybindingPatch,
  recordAccelerator,
} from "../src/settings/keybindings.js";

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

test.each([
  ["CmdOrCtrl+Shift+2", "Ctrl+Shift+2"],
  ["CommandOrControl+K", "Ctrl+K"],
  ["Cmd+Option+B", "Ctrl+Alt+B"],
  ["Meta+F", "Super+F"],
  ["CmdOrCtrl+\\", "Ctrl+\\"],
  ["CmdOrCtrl++", "Ctrl++"],
  ["Alt+Space", "Alt+Space"],
  ["", ""],
])("«%s» reads «%s» on Linux", (stored, shown) => {
  expect(acceleratorLabel(stored)).toBe(shown);
});

test("no default shows a name of another system", () => {
  for (const row of defaultKeybindings) expect(acceleratorLabel(row.accelerator)).not.toMatch(/Cmd|Option|⌘|⌥/);
});

const press = (key, code, mods = {}) => ({ key, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });

test.each([
  ["Ctrl+Shift+2 (the key gives «@»)", press("@", "Digit2", { ctrlKey: true, shiftKey: true }), { accelerator: "CmdOrCtrl+Shift+2" }],
  ["Ctrl+K on a Russian layout", press("л", "KeyK", { ctrlKey: true }), { accelerator: "CmdOrCtrl+K" }],
  ["Ctrl+Alt+B", press("b", "KeyB", { ctrlKey: true, altKey: true }), { accelerator: "CmdOrCtrl+Alt+B" }],
  ["Ctrl+,", press(",", "Comma", { ctrlKey: true }), { accelerator: "CmdOrCtrl+," }],
  ["Super+Up", press("ArrowUp", "ArrowUp", { metaKey: true }), { accelerator: "Super+Up" }],
  ["F5 alone", press("F5", "F5"), { accelerator: "F5" }],
  ["no physical key: the character", press("j", "", { ctrlKey: true }), { accelerator: "CmdOrCtrl+J" }],
  ["Ctrl held alone", press("Control", "ControlLeft", { ctrlKey: true }), { pending: "CmdOrCtrl" }],
  ["Ctrl and Shift held", press("Shift", "ShiftLeft", { ctrlKey: true, shiftKey: true }), { pending: "CmdOrCtrl+Shift" }],
  ["Backspace: no keys", press("Backspace", "Backspace"), { clear: true }],
  ["Escape: keep what was there", press("Escape", "Escape"), { cancel: true }],
  ["a letter alone makes no shortcut", press("k", "KeyK"), null],
  ["Shift and a letter make none either", press("K", "KeyK", { shiftKey: true }), null],
])("pressed: %s", (_, event, recorded) => {
  expect(recordAccelerator(event)).toEqual(recorded);
});
