import { describe, expect, test } from "vitest";
import { builtinCommands, expandSlash, listsFreshMs, slashLists, slashSuggestions } from "../src/chat/slash.js";

const command = (name, body, extra = {}) => ({ name, description: "", hint: "", body, scope: "user", path: `/c/${name}.md`, ...extra });
const skill = (name, extra = {}) => ({ name, description: "", scope: "user", path: `/s/${name}/SKILL.md`, ...extra });

describe("what a typed message sends", () => {
  const commands = [
    command("fix", "Исправь $ARGUMENTS.\n\n"),
    command("plain", "\nПроверь код.\n"),
    command("pair", "Сравни $1 и $2; всё: $ARGUMENTS"),
    command("ревью", "Задача для агента. Аргументы команды: $ARGUMENTS\n"),
    command("digits", "$12 $0"),
  ];
  const skills = [skill("s"), skill("review-skill")];
  const send = (text) => ({ action: "send", text });
  test.each([
    ["$ARGUMENTS without arguments: the trimmed body", "/fix", send("Исправь .")],
    ["$ARGUMENTS with arguments", "  /fix   the loop  ", send("Исправь the loop.")],
    ["no placeholder: body, blank line, arguments", "/plain src/a.c", send("Проверь код.\n\nsrc/a.c")],
    ["no placeholder and no arguments: the trimmed body", "/plain", send("Проверь код.")],
    ["$2 with one word typed is empty", "/pair x", send("Сравни x и ; всё: x")],
    ["words split at any white space", "/pair a\n\tb  c", send("Сравни a и b; всё: a\n\tb  c")],
    ["$1 typed in the arguments stays", "/pair $2 $ARGUMENTS", send("Сравни $2 и $ARGUMENTS; всё: $2 $ARGUMENTS")],
    ["one digit is read: $12 is the first word and 2", "/digits a b", send("a2")],
    ["a Cyrillic name", "/ревью src/a.c", send("Задача для агента. Аргументы команды: src/a.c")],
    ["the name's case matters", "/Fix x", send("/Fix x")],
    ["a skill: its sentence, a blank line, the arguments", "/s сделай это", send("Используй навык «s».\n\nсделай это")],
    ["a skill without arguments", "/s", send("Используй навык «s».")],
    ["an unknown name is sent unchanged", "/nothing here", send("/nothing here")],
    ["a name followed by punctuation is no command", "/fix.now", send("/fix.now")],
    ["text that only holds a slash later", "see /fix", send("see /fix")],
    ["own commands: new and its alias", "/clear", { action: "new", args: "" }],
    ["own commands: compact with its focus", "/compact  the API  ", { action: "compact", args: "the API" }],
    ["own commands: plan", "/plan", { action: "plan", args: "" }],
    ["own commands: model", "/model", { action: "model", args: "" }],
  ])("%s", (_, text, expected) => {
    expect(expandSlash(text, { commands, skills })).toEqual(expected);
  });

  test("init and review send their fixed instruction, the arguments after a blank line", () => {
    const init = expandSlash("/init", {});
    expect(init.action).toBe("send");
    expect(init.text).toContain("AGENTS.md");
    const review = expandSlash("/review src/", {});
    expect(review.text).toMatch(/незакоммиченные изменения[\s\S]*\n\nsrc\/$/);
  });

  test.each([
    ["a listed command", { commands: [command("review", "Мой обзор: $ARGUMENTS")] }, send("Мой обзор: x")],
    ["a listed skill", { skills: [skill("review")] }, send("Используй навык «review».\n\nx")],
  ])("%s named like an own command replaces it", (_, lists, expected) => {
    expect(expandSlash("/review x", lists)).toEqual(expected);
  });

  test("with attachments no own command applies; listed ones still do", () => {
    expect(expandSlash("/new", { attachments: 1 })).toEqual(send("/new"));
    expect(expandSlash("/init", { attachments: 2 })).toEqual(send("/init"));
    expect(expandSlash("/fix it", { commands, attachments: 1 })).toEqual(send("Исправь it."));
  });

  test("broken list entries are left out", () => {
    const lists = { commands: [null, { name: 5 }, { name: "x" }], skills: "no" };
    expect(expandSlash("/x a", lists)).toEqual(send("a"));
  });
});

describe("the suggestions", () => {
  const names = (list) => list.map((entry) => `${entry.kind}:${entry.name}`);
  const builtins = builtinCommands.map((entry) => `builtin:${entry.name}`);

  test("own commands, then listed commands, then skills, each filtered by the typed part in lower case", () => {
    const lists = {
      commands: [command("Review-all", "x", { hint: "<путь>", description: "всё" }), command("fmt", "x")],
      skills: [skill("reviewer", { description: "смотрит" }), skill("build")],
    };
    expect(slashSuggestions("/REV", lists)).toEqual([
      { kind: "builtin", name: "review", description: builtinCommands[1].description, hint: "" },
      { kind: "command", name: "Review-all", description: "всё", hint: "<путь>" },
      { kind: "skill", name: "reviewer", description: "смотрит", hint: "" },
    ]);
  });

  test.each([
    ["an alias finds its command", "/cle", {}, ["builtin:new"]],
    ["a listed command hides the own command of its name", "/", { commands: [command("model", "x")] }, [...builtins.filter((b) => b !== "builtin:model"), "command:model"]],
    ["a listed skill does too", "/re", { skills: [skill("review")] }, ["skill:review"]],
    ["leading blanks are allowed", "  /mod", {}, ["builtin:model"]],
    ["arguments typed: none", "/review x", {}, []],
    ["no slash: none", "review", {}, []],
    ["punctuation in the name: none", "/re.", {}, []],
    ["nothing holds the part", "/zzz", {}, []],
  ])("%s", (_, text, lists, expected) => {
    expect(names(slashSuggestions(text, lists))).toEqual(expected);
  });

  test("at most twelve, own commands first", () => {
    const commands = Array.from({ length: 10 }, (_, i) => command(`c${i}`, "x"));
    const skills = Array.from({ length: 3 }, (_, i) => skill(`s${i}`));
    const shown = names(slashSuggestions("/", { commands, skills }));
    expect(shown).toEqual([...builtins, ...commands.slice(0, 6).map((c) => `command:${c.name}`)]);
  });
});

describe("the kept lists", () => {
  function setup(answers) {
    const calls = [];
    let time = 1000;
    const lists = slashLists(
      (name, args) => {
        calls.push([name, args]);
        const answer = answers[name];
        return typeof answer === "function" ? answer() : answer;
      },
      () => time,
    );
    return { calls, lists, later: (ms) => (time += ms) };
  }

  test("asked with the folder, kept ten seconds for that folder, then asked again", async () => {
    const { calls, lists, later } = setup({ commands_list: Promise.resolve([command("a", "x")]), skills_list: Promise.resolve([skill("b")]) });
    const first = await lists.get("/p");
    expect(first.commands.map((c) => c.name)).toEqual(["a"]);
    expect(first.skills.map((s) => s.name)).toEqual(["b"]);
    expect(calls).toEqual([
      ["commands_list", { cwd: "/p" }],
      ["skills_list", { cwd: "/p" }],
    ]);
    later(listsFreshMs - 1);
    await lists.get("/p");
    expect(calls).toHaveLength(2);
    await lists.get(null);
    expect(calls.slice(2)).toEqual([
      ["commands_list", { cwd: null }],
      ["skills_list", { cwd: null }],
    ]);
    later(1);
    await lists.get("/p");
    expect(calls).toHaveLength(6);
  });

  test("a list that cannot be fetched is empty and asked for again next time", async () => {
    const { calls, lists } = setup({ commands_list: () => Promise.reject("нет"), skills_list: () => Promise.resolve([skill("b")]) });
    expect(await lists.get(undefined)).toEqual({ commands: [], skills: [skill("b")] });
    await lists.get(undefined);
    expect(calls).toHaveLength(4);
    expect(calls[0]).toEqual(["commands_list", { cwd: null }]);
  });
});
