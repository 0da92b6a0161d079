import { describe, expect, test } from "vitest";
import { currentRoute } from "../src/shared/router.js";
import {
  currentTab,
  distinctCommands,
  extensionsProject,
  filterDefinitions,
  groupImportItems,
  hooksState,
  hookTimeout,
  hookTools,
  importIds,
  initialImportPicks,
  offerInstalled,
  openExtensions,
  pluginContents,
  projectFolders,
  scopeLabel,
  showsProject,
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

test("only the MCP and hooks tabs show the project chooser", () => {
  const shown = ["mcp", "hooks", "skills", "agents", "commands", "plugins", "import"].filter(showsProject);
  expect(shown).toEqual(["mcp", "hooks"]);
  expect(currentTab("plugins").label).toBe("Плагины");
  expect(currentTab("import").label).toBe("Импорт");
});

describe("what a plugin brings", () => {
  test.each([
    ["every kind, words by count", { commands: 3, agents: 1, skills: 2, hooks: 1, mcp: ["x"] }, "3 команды · 1 субагент · 2 навыка · 1 хук · MCP: x"],
    ["the many forms, 11 and 21", { commands: 5, agents: 11, skills: 21, hooks: 12, mcp: [] }, "5 команд · 11 субагентов · 21 навык · 12 хуков"],
    ["kinds it has none of left out, several servers", { commands: 0, agents: 0, skills: 0, hooks: 2, mcp: ["a", "b"] }, "2 хука · MCP: a, b"],
    ["an offer from another repository brings nothing known yet", { commands: 0, agents: 0, skills: 0, hooks: 0, mcp: [] }, ""],
    ["broken members of the answer ignored", { commands: "3", hooks: -1, mcp: [null, "", "s"] }, "MCP: s"],
    ["no answer", null, ""],
  ])("%s", (_, plugin, text) => {
    expect(pluginContents(plugin)).toBe(text);
  });

  test.each([
    ["the installed list decides once read: removed since the preview", { name: "a", installed: true }, [{ name: "b" }], false],
    ["installed since the preview", { name: "a", installed: false }, [{ name: "a", enabled: false }], true],
    ["before the list is read, the preview's word", { name: "a", installed: true }, null, true],
  ])("an offer: %s", (_, offer, plugins, installed) => {
    expect(offerInstalled(offer, plugins)).toBe(installed);
  });
});

describe("the import's findings", () => {
  const item = (id, agent, kind, more = {}) => ({ id, agent, kind, name: id, detail: "", source: "", exists: false, note: null, problem: null, ...more });
  const items = [
    item("mcp:claude:gh", "Claude Code", "mcp"),
    item("skill:claude:s", "Claude Code", "skill", { exists: true }),
    item("instructions:codex", "Codex", "instructions"),
    item("mcp:codex:x", "Codex", "mcp", { problem: "у stdio-сервера «x» нужна command" }),
    item("command:claude:review", "Claude Code", "command"),
    item("mcp:claude:gh", "Claude Code", "mcp"),
    item("odd", "Claude Code", "plugin"),
    item("instructions:kimi", "Kimi", "instructions"),
    item("instructions:kimi", "Kimi", "instructions"),
  ];

  test("grouped by tool in the scan's order, then by kind in the fixed order, repeated ids kept", () => {
    const shape = groupImportItems(items).map((tool) => [tool.agent, tool.kinds.map((group) => [group.title, group.items.map((entry) => entry.index)])]);
    expect(shape).toEqual([
      ["Claude Code", [["MCP-серверы", [0, 5]], ["Навыки", [1]], ["Команды", [4]]]],
      ["Codex", [["MCP-серверы", [3]], ["Инструкции", [2]]]],
      ["Kimi", [["Инструкции", [7, 8]]]],
    ]);
    expect(groupImportItems(null)).toEqual([]);
  });

  test("ticked at first: new items without a problem, of a kind the tab shows", () => {
    expect([...initialImportPicks(items)]).toEqual(["mcp:claude:gh", "instructions:codex", "command:claude:review", "instructions:kimi"]);
  });

  test("sent: the picked ids that can be taken, each once, in the scan's order; a problem's id never", () => {
    const picks = new Set(["instructions:kimi", "mcp:codex:x", "skill:claude:s", "mcp:claude:gh", "odd", "gone"]);
    expect(importIds(items, picks)).toEqual(["mcp:claude:gh", "skill:claude:s", "instructions:kimi"]);
    expect(importIds(null, picks)).toEqual([]);
  });
});
