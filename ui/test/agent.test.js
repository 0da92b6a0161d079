import { describe, expect, test } from "vitest";
import {
  agentMessage,
  agentStateFromRun,
  applyAgentEvent,
  callOutput,
  changedFileCount,
  editCells,
  emptyAgentState,
  isAgentReply,
  liveTodos,
  questionAnswers,
  replyItems,
  replyTodos,
  skippedChanges,
  skippedLine,
  toolSummary,
  undoableChanges,
  utf8Length,
} from "../src/chat/agent.js";

const ids = { chatId: "c1", msgId: "m2" };
const read = { type: "tool_use", id: "t1", name: "Read", input: { file_path: "/p/a.txt" } };
const bash = { type: "tool_use", id: "t2", name: "Bash", input: { command: "make test", description: "Run the tests" } };
const readResult = { type: "tool_result", tool_use_id: "t1", content: "1\tстрока" };

const run = (events, state = emptyAgentState("m2")) => events.reduce((s, e) => applyAgentEvent(s, { ...ids, ...e }), state);

describe("an agent reply built from its events", () => {
  test("texts, reasonings, calls, their outputs, results, requests and the end", () => {
    const state = run([
      { type: "reasoning", text: "надо " },
      { type: "reasoning", text: "прочитать" },
      { type: "delta", text: "Смотрю файл. думаю" },
      { type: "recast", text: " думаю" },
      { type: "block", block: read },
      { type: "running", id: "t1" },
      { type: "block", block: readResult },
      { type: "block", block: bash },
      { type: "ask", request: { id: "t2", tool: "Bash", input: bash.input, rule: "Bash(make test:*)" } },
      { type: "answered", id: "t2" },
      { type: "running", id: "t2" },
      { type: "output", id: "t2", text: "ok 1\n" },
      { type: "output", id: "t2", text: "ok 2\n" },
      { type: "usage", input: 100, output: 20, context: 120 },
    ]);
    expect(state.blocks.map((b) => b.type)).toEqual(["thinking", "text", "thinking", "tool_use", "tool_result", "tool_use"]);
    expect(state.blocks[0].thinking).toBe("надо прочитать");
    expect(state.blocks[1].text).toBe("Смотрю файл.");
    expect(state.asks).toEqual([]);

    const items = replyItems(state.blocks, state);
    expect(items.map((i) => i.kind)).toEqual(["thinking", "text", "thinking", "tool", "tool"]);
    expect(items[3]).toMatchObject({ id: "t1", summary: "Чтение /p/a.txt", result: readResult, running: false });
    expect(items[4]).toMatchObject({ id: "t2", summary: "Команда make test", description: "Run the tests", result: null, running: true, output: "ok 1\nok 2\n" });

    const live = agentMessage({ id: "m2", createdAt: 5 }, state, "model");
    expect(live).toMatchObject({ id: "m2", role: "assistant", status: "streaming", content: "Смотрю файл.", createdAt: 5, usage: { input: 100, output: 20, context: 120 } });

    const ended = run([{ type: "end", status: "error", error: "сбой", notes: ["ещё"] }, { type: "delta", text: "поздно" }], state);
    expect(ended.end).toEqual({ status: "error", error: "сбой", notes: ["ещё"] });
    expect(agentMessage(null, ended)).toMatchObject({ status: "error", error: "сбой", content: "Смотрю файл." });
  });

  test("a request waits inside its call; one without a call shown comes after the reply", () => {
    const state = run([
      { type: "block", block: bash },
      { type: "ask", request: { id: "t2", tool: "Bash" } },
      { type: "ask", request: { id: "q9", tool: "AskUserQuestion" } },
      { type: "ask", request: { id: "t2", tool: "Bash", rule: "Bash(make test:*)" } },
    ]);
    expect(state.asks.map((a) => a.id)).toEqual(["q9", "t2"]);
    const items = replyItems(state.blocks, state);
    expect(items[0]).toMatchObject({ kind: "tool", ask: { id: "t2", rule: "Bash(make test:*)" } });
    expect(items[1]).toMatchObject({ kind: "ask", ask: { id: "q9" } });
  });

  test("a reload starts from agent_runs, and blocks heard again are not added twice", () => {
    const state = agentStateFromRun({
      ...ids,
      state: { blocks: [read, readResult], asks: [{ id: "t3" }], outputs: { t3: "x" }, running: "t3", input: 0, output: 0, context: 0 },
    });
    expect(state).toMatchObject({ msgId: "m2", running: "t3", usage: null, end: null, outputs: { t3: "x" } });
    const again = run([{ type: "block", block: read }, { type: "block", block: readResult }, { type: "block", block: bash }], state);
    expect(again.blocks).toEqual([read, readResult, bash]);
  });
});

describe("a call's output", () => {
  const outputOf = (events, state = emptyAgentState("m2")) => {
    const after = run(events.map((e) => ({ type: "output", id: "t2", ...e })), state);
    return { text: after.outputs.t2, skipped: after.skipped.t2 };
  };

  test.each([
    ["small pieces join", [{ text: "a\n" }, { text: "b\n" }], { text: "a\nb\n", skipped: 0 }],
    ["a piece over the cap keeps its end", [{ text: "x".repeat(150000) }, { text: "y".repeat(100000) }], { text: "x".repeat(100000) + "y".repeat(100000), skipped: 50000 }],
    ["Cyrillic counts its bytes", [{ text: "ж".repeat(200000) }, { text: "z" }], { text: "ж".repeat(199999) + "z", skipped: 2 }],
    // A piece after bytes the back end left out does not join what came before it.
    ["the back end's gap", [{ text: "старое\n" }, { text: "tail", skipped: 500 }], { text: "tail", skipped: 500 + 13 }],
  ])("%s", (_, events, expected) => {
    expect(outputOf(events)).toEqual(expected);
  });

  test("a cut never leaves half of a pair", () => {
    const { text, skipped } = outputOf([{ text: "😀".repeat(100000) + "a" }]);
    expect(text === "😀".repeat(99999) + "a").toBe(true);
    expect(skipped).toBe(4);
  });

  test("a reload starts from the kept tail and its count, and goes on from there", () => {
    const state = agentStateFromRun({ ...ids, state: { blocks: [bash], asks: [], outputs: { t2: "конец" }, skipped: { t2: 9000 }, running: "t2" } });
    expect(outputOf([{ text: "!" }], state)).toEqual({ text: "конец!", skipped: 9000 });
    expect(replyItems(state.blocks, state)[0]).toMatchObject({ output: "конец", skipped: 9000, running: true, stopped: false });
  });

  test.each([
    [1, "… пропущено 1 КБ вывода"],
    [20 * 1024 + 100, "… пропущено 20 КБ вывода"],
    [99800000, "… пропущено 95,2 МБ вывода"],
  ])("%i bytes left out read %s", (bytes, line) => {
    expect(skippedLine(bytes)).toBe(line);
  });

  test("UTF-8 lengths", () => {
    expect([utf8Length("a"), utf8Length("ж"), utf8Length("€"), utf8Length("😀"), utf8Length("\ud800")]).toEqual([1, 2, 3, 4, 3]);
  });

  const result = (meta, extra = {}) => ({ type: "tool_result", tool_use_id: "t2", content: "вывод\nКод выхода: 2", meta, ...extra });
  test.each([
    // A finished command shows its kept output once, with its end in words, not the model's text.
    ["a failed command", "Bash", result({ exitCode: 2, timedOut: false, output: "вывод\n" }), { output: "вывод\n", showResult: false, exit: "Код выхода: 2" }],
    ["a command's long output", "Bash", result({ exitCode: 0, output: "хвост", outputSkipped: 4096 }), { output: "хвост", skipped: 4096, showResult: false, exit: null }],
    ["a command out of time", "Bash", result({ exitCode: -1, timedOut: true, output: "..." }, { is_error: true }), { showResult: false, exit: "Остановлено: вышло время" }],
    ["a silent command", "Bash", result({ exitCode: 0, output: "" }), { output: "", showResult: true, exit: null }],
    ["a background start", "Bash", result({ background: "bg-1" }), { output: "live", showResult: true }],
    // Stopped while running: what it printed, no text meant for the model.
    ["a stopped command", "Bash", result({ stopped: true, output: "до стопа" }, { is_error: true }), { output: "до стопа", stopped: true, showResult: false }],
    // A subagent's lines stay above its report; its token count is no output.
    ["a subagent", "Agent", result({ steps: [], output: 120, lines: "→ Read /p/a\n", linesSkipped: 0 }), { output: "→ Read /p/a\n", showResult: true, exit: null }],
    ["a stopped subagent", "Agent", result({ stopped: true, output: "→ Grep x\n" }), { output: "→ Grep x\n", stopped: true, showResult: false }],
    ["a Read", "Read", result(undefined), { output: "live", showResult: true, stopped: false }],
    // A background task's output is its result.
    ["a task's output", "TaskOutput", result({ task: "bg-1", output: "новое" }), { output: "live", showResult: true }],
  ])("%s", (_, name, block, expected) => {
    expect(callOutput(name, block, "live", 0)).toMatchObject(expected);
  });

  test("while running the live output shows; stopped, the stored tail of the stopped result", () => {
    const state = run([
      { type: "block", block: bash },
      { type: "running", id: "t2" },
      { type: "output", id: "t2", text: "1\n2\n" },
    ]);
    expect(replyItems(state.blocks, state)[0]).toMatchObject({ output: "1\n2\n", running: true, stopped: false });
    const stopped = { type: "tool_result", tool_use_id: "t2", content: "Не выполнено: ответ остановили раньше.", is_error: true, meta: { stopped: true, output: "1\n2\n" } };
    const ended = run([{ type: "block", block: stopped }, { type: "end", status: "stopped" }], state);
    // After the end the page reads the stored reply, without its live state.
    const [item] = replyItems(agentMessage(null, ended).blocks);
    expect(item).toMatchObject({ output: "1\n2\n", stopped: true, showResult: false, running: false });
  });
});

test("an agent's stored reply is told from a model's", () => {
  expect(isAgentReply({ blocks: [{ type: "thinking", thinking: "x", signature: "s" }, { type: "text", text: "a" }] })).toBe(false);
  expect(isAgentReply({ blocks: [{ type: "note", text: "Хук «Stop»: нет" }] })).toBe(true);
  expect(isAgentReply({ blocks: [read] })).toBe(true);
});

test.each([
  [{ name: "Bash", input: { command: "ls", description: "List files" } }, "Команда ls"],
  [{ name: "Bash", input: { command: "x".repeat(300) } }, `Команда ${"x".repeat(120)}…`],
  [{ name: "Grep", input: { description: 5, pattern: "TODO" } }, "Поиск в файлах TODO"],
  [{ name: "TodoWrite", input: { todos: [] } }, "Список дел"],
  [{ name: 7, input: { path: "src" } }, "src"],
])("the summary of %j", (block, summary) => {
  expect(toolSummary(block)).toBe(summary);
});

test("undo takes the results with a path and undo data; errors, failed undo records and others are left out", () => {
  const undo = { before: null, afterHash: "a".repeat(64) };
  const messages = [
    {
      blocks: [
        { type: "tool_result", tool_use_id: "1", content: "ok", meta: { path: "/p/new.txt", undo } },
        { type: "tool_result", tool_use_id: "2", content: "нет", is_error: true, meta: { path: "/p/x", undo } },
        { type: "tool_result", tool_use_id: "3", content: "ok", meta: { todos: [] } },
        { type: "tool_result", tool_use_id: "4", content: "ok", meta: { path: "/p/a.txt", undo: null } },
      ],
    },
    { blocks: [{ type: "tool_result", tool_use_id: "5", content: "ok", meta: { path: "/p/new.txt", undo: { before: "", afterHash: "b" } } }] },
  ];
  const changes = undoableChanges(messages);
  expect(changes).toEqual([
    { toolUseId: "1", path: "/p/new.txt" },
    { toolUseId: "5", path: "/p/new.txt" },
  ]);
  expect(changedFileCount(changes)).toBe(1);
  expect(skippedChanges(messages)).toEqual([{ path: "/p/a.txt", reason: "больше 256 КБ" }]);
});

test("changes the undo leaves: one per file, with the reason told by the path", () => {
  const result = (id, path, extra = {}) => ({ type: "tool_result", tool_use_id: id, content: "ok", meta: { path, undo: null }, ...extra });
  const messages = [
    {
      blocks: [
        result("1", "/p/report.docx"),
        result("2", "/p/report.docx"),
        result("3", "/p/Book.XLSM"),
        result("4", "/p/table.xlsx"),
        result("5", "ssh://host/p/a.txt"),
        result("6", "/p/failed.docx", { is_error: true }),
        { type: "tool_result", tool_use_id: "7", content: "ok", meta: { path: "/p/kept.txt", undo: { before: null, afterHash: "a" } } },
        { type: "tool_result", tool_use_id: "8", content: "ok", meta: { path: "/p/old.txt" } },
      ],
    },
  ];
  expect(skippedChanges(messages)).toEqual([
    { path: "/p/report.docx", reason: "документ Word" },
    { path: "/p/Book.XLSM", reason: "книга Excel" },
    { path: "/p/table.xlsx", reason: "книга Excel" },
    { path: "ssh://host/p/a.txt", reason: "на сервере" },
  ]);
});

test("a question's answers: one choice, several, the user's own text, none", () => {
  const questions = [
    { question: "Какой язык?", options: [{ label: "C" }, { label: "Go" }] },
    { question: "Что проверить?", multiSelect: true, options: [{ label: "сборку" }, { label: "тесты" }] },
    { question: "Имя?", options: [{ label: "a" }] },
    { question: "Пропустить?", options: [{ label: "да" }] },
  ];
  const answers = questionAnswers(questions, { 0: ["Go"], 1: ["сборку", "тесты"] }, { 2: "  Вельмо ", 1: "" });
  expect(answers).toEqual({ "Какой язык?": "Go", "Что проверить?": ["сборку", "тесты"], "Имя?": "Вельмо" });
});

describe("editCells", () => {
  test("an Edit's cells in input order, null shown as clearing", () => {
    expect(editCells("Edit", { file_path: "t.xlsx", cells: { B2: 5, "Лист2!A1": "итог", C3: null, D4: true } })).toEqual([
      ["B2", "5"],
      ["Лист2!A1", "итог"],
      ["C3", "очистить"],
      ["D4", "true"],
    ]);
  });
  test("nothing for other calls and for cells that are no object or empty", () => {
    for (const [name, input] of [
      ["Write", { cells: { B2: 5 } }],
      ["Edit", { old_string: "a", new_string: "b" }],
      ["Edit", { cells: {} }],
      ["Edit", { cells: [5] }],
      ["Edit", null],
    ])
      expect(editCells(name, input)).toBeNull();
  });
});

describe("the todo list belongs to its reply", () => {
  const list = (content, status = "pending") => [{ content, status, activeForm: content }];
  const todoResult = (id, todos, extra = {}) => ({ type: "tool_result", tool_use_id: id, content: "Список задач обновлён", meta: { todos }, ...extra });
  test.each([
    ["no TodoWrite call", [readResult], null],
    ["one list", [todoResult("a", list("шаг"))], list("шаг")],
    ["the last of several lists", [todoResult("a", list("шаг")), readResult, todoResult("b", list("шаг", "completed"))], list("шаг", "completed")],
    ["a list cleared by the model", [todoResult("a", list("шаг")), todoResult("b", [])], []],
    ["a refused call keeps the list before it", [todoResult("a", list("шаг")), todoResult("b", list("другой"), { is_error: true })], list("шаг")],
    ["a meta whose todos is no list", [todoResult("a", "шаг")], null],
  ])("%s", (_, blocks, todos) => {
    expect(replyTodos(blocks)).toEqual(todos);
  });

  test("a running turn shows the latest event's list, else the one its blocks hold (after a reload), else none", () => {
    const state = { ...emptyAgentState("m2"), blocks: [todoResult("a", list("из блоков"))] };
    expect(liveTodos({ todos: list("из события"), state })).toEqual(list("из события"));
    expect(liveTodos({ todos: null, state })).toEqual(list("из блоков"));
    expect(liveTodos({ todos: null, state: emptyAgentState("m3") })).toBeNull();
    expect(liveTodos(null)).toBeNull();
  });
});
