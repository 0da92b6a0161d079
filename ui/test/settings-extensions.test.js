import { describe, expect, test } from "vitest";
import { currentRoute } from "../src/shared/router.js";
import {
  currentTab,
  distinctCommands,
  extensionsProject,
  filterDefinitions,
  hooksState,
  hookTimeout,
  hookTools,
  openExtensions,
  projectFolders,
  scopeLabel,
  trustArgs,
} from "../src/settings/extensions.js";

describe("the project folders to choose from", () => {
  test.each([
    ["each chat folder once, in the list's order", [{ cwd: "/b" }, { cwd: "/a" }, { cwd: "/b" }], null, ["/b", "/a"]],
    ["chats without a folder, with a blank or a non-text one left out", [{}, { cwd: "  " }, { cwd: 5 }, { cwd: null }, { cwd: "/a" }], null, ["/a"]],
    ["a picked folder no chat has comes last", [{ cwd: "/a" }], "/picked", ["/a", "/picked"]],
    ["a picked folder a chat has is not repeated", [{ cwd: "/a" }], "/a", ["/a"]],
    ["the trailing slash makes another folder, as the trust lists key them", [{ cwd: "/p" }, { cwd: "/p/" }], null, ["/p", "/p/"]],
    ["no list", null, null, []],
  ])("%s", (_, chats, chosen, expected) => {
    expect(projectFolders(chats, chosen)).toEqual(expected);
  });
});

describe("a project's hooks", () => {
  const hook = { event: "PreToolUse", matcher: null, command: "make lint", timeout: 30 };
  test.each([
    ["no hooks, even with a stale trust entry", { hooks: [], trusted: false, changed: true }, "none"],
    ["hooks never trusted", { hooks: [hook], trusted: false, changed: false }, "untrusted"],
    ["hooks trusted", { hooks: [hook], trusted: true, changed: false }, "trusted"],
    ["hooks edited since the trust", { hooks: [hook], trusted: false, changed: true }, "changed"],
    ["an answer without hooks", {}, "none"],
  ])("%s", (_, project, state) => {
    expect(hooksState(project)).toBe(state);
  });

  test("the confirmation lists each command once, in file order", () => {
    const hooks = [hook, { ...hook, event: "Stop", command: "notify-send done" }, { ...hook, event: "PostToolUse" }];
    expect(distinctCommands(hooks)).toEqual(["make lint", "notify-send done"]);
  });

  test.each([
    [{ matcher: null }, "все"],
    [{ matcher: "" }, "все"],
    [{ matcher: "Bash|Read" }, "Bash|Read"],
  ])("the tools of %j", (entry, tools) => {
    expect(hookTools(entry)).toBe(tools);
  });

  test("the timeout in seconds, 60 when the answer has none", () => {
    expect(hookTimeout({ timeout: 1 })).toBe("1 с");
    expect(hookTimeout({})).toBe("60 с");
  });
});

test("a chat's banner opens the page on its folder and tab; an unknown tab is the first", () => {
  openExtensions("/work/proj", "hooks");
  expect(extensionsProject.get()).toBe("/work/proj");
  expect(currentRoute()).toBe("/settings/extensions/hooks");
  expect(currentTab("nope").tab).toBe(currentTab(null).tab);
});

describe("skills, subagents and commands", () => {
  test.each([
    ["user", "ваш"],
    ["project", "проект"],
    ["plugin:git-tools", "плагин «git-tools»"],
    ["plugin:", "плагин «»"],
    ["other", "other"],
    [null, ""],
  ])("the scope %j reads %j", (scope, label) => {
    expect(scopeLabel(scope)).toBe(label);
  });

  const list = [
    { name: "review", description: "Проверка кода" },
    { name: "deploy", description: "Выкладка на сервер" },
    { name: "Отчёт", description: "" },
    null,
    { description: "без имени" },
  ];
  test.each([
    ["an empty filter keeps every named entry", " ", ["review", "deploy", "Отчёт"]],
    ["by name, any letter case", "REV", ["review"]],
    ["by description", "сервер", ["deploy"]],
    ["Cyrillic capitals", "отЧ", ["Отчёт"]],
    ["nothing matches", "zzz", []],
  ])("%s", (_, filter, names) => {
    expect(filterDefinitions(list, filter).map((entry) => entry.name)).toEqual(names);
  });
});

describe("a trust sent to the back end", () => {
  test.each([
    ["trusting sends the fingerprint of the status shown", true, { fingerprint: "abc" }, { cwd: "/p", trust: true, fingerprint: "abc" }],
    ["a status without one sends an empty one, which the back end refuses", true, {}, { cwd: "/p", trust: true, fingerprint: "" }],
    ["taking the trust back needs none", false, { fingerprint: "abc" }, { cwd: "/p", trust: false }],
  ])("%s", (_, trust, shown, args) => {
    expect(trustArgs("/p", trust, shown)).toEqual(args);
  });
});
