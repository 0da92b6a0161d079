// How a tool call reads in the agent view: the Russian names of the built-in tools, an MCP tool
// as "server: tool", the call's one line (what runs first, the model's description apart), what a
// request and an opened call show of it (the exact command, the path and the change, the address,
// the arguments), and a result in the user's words where the back end's text speaks to the model.
// Plain functions: no page, no back end.
import { browserHost, browserLine } from "./browser.js";
import { computerLine } from "./computer.js";

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const textOf = (value) => (typeof value === "string" ? value : "");

// The built-in tools by the names the model calls them.
export const toolNames = {
  Bash: "Команда",
  TaskOutput: "Вывод задачи",
  TaskStop: "Остановка задачи",
  Read: "Чтение",
  Glob: "Поиск файлов",
  Grep: "Поиск в файлах",
  Write: "Запись",
  Edit: "Правка",
  TodoWrite: "Список дел",
  AskUserQuestion: "Вопрос",
  WebFetch: "Страница",
  Browser: "Браузер",
  ExitPlanMode: "План",
  Agent: "Помощник",
  Skill: "Навык",
  Computer: "Компьютер",
};

// The server and the tool behind an MCP name: from what the back end names (a request's "mcp", a
// result's meta) when it does, else from the name "mcp__server__tool". Null for other names.
export function mcpTool(name, named = null) {
  if (!textOf(name).startsWith("mcp__")) return null;
  if (isObject(named) && typeof named.server === "string" && typeof named.tool === "string") {
    return { server: named.server, tool: named.tool };
  }
  const rest = name.slice(5);
  const split = rest.indexOf("__");
  return split > 0 ? { server: rest.slice(0, split), tool: rest.slice(split + 2) } : { server: "", tool: rest };
}

// A tool's name for the user: the Russian name of a built-in tool, "server: tool" for an MCP
// tool, any other name as it is.
export function toolTitle(name, named = null) {
  const mcp = mcpTool(name, named);
  if (mcp) return mcp.server ? `${mcp.server}: ${mcp.tool}` : mcp.tool;
  return Object.hasOwn(toolNames, name) ? toolNames[name] : textOf(name);
}

// A path as the user reads it: relative to the project folder when it lies inside it, else as
// given. A path that climbs out with ".." is shown whole.
export function shownPath(path, cwd) {
  const given = textOf(path);
  const root = textOf(cwd).replace(/\/+$/, "");
  if (!root || !given.startsWith("/")) return given;
  if (given === root) return ".";
  if (!given.startsWith(`${root}/`)) return given;
  const rest = given.slice(root.length + 1).replace(/\/+$/, "");
  if (!rest || rest.split("/").some((part) => part === ".." || part === ".")) return given;
  return rest;
}

// The first `limit` characters of a text, "…" after them when it was longer.
function cut(text, limit) {
  const chars = [...text];
  return chars.length > limit ? `${chars.slice(0, limit).join("")}…` : text;
}

// The first line of a text, "…" after it when more lines follow.
function firstLine(text) {
  const trimmed = text.trim();
  const end = trimmed.indexOf("\n");
  return end < 0 ? trimmed : `${trimmed.slice(0, end).trimEnd()} …`;
}

const LINE_CHARS = 120;

// What the line of a call names after the tool's name: what runs or what it works on.
function lineWhat(name, input, cwd) {
  const where = (path) => (textOf(path) ? ` в ${shownPath(path, cwd)}` : "");
  switch (name) {
    case "Bash":
      return firstLine(textOf(input.command));
    case "Read":
    case "Write":
    case "Edit":
      return shownPath(input.file_path, cwd);
    case "Glob":
    case "Grep":
      return `${textOf(input.pattern)}${where(input.path)}`;
    case "WebFetch":
      return textOf(input.url).trim();
    case "TaskOutput":
    case "TaskStop":
      return textOf(input.task_id);
    case "Agent":
      return textOf(input.description);
    case "Skill":
      return textOf(input.skill);
    case "AskUserQuestion": {
      const first = Array.isArray(input.questions) ? input.questions[0] : null;
      return isObject(first) ? textOf(first.question) : "";
    }
    case "TodoWrite":
    case "ExitPlanMode":
      return "";
    default: {
      if (name.startsWith("mcp__")) return "";
      const key = ["command", "file_path", "pattern", "path", "url", "task_id", "description"].find((k) => typeof input[k] === "string");
      return key ? shownPath(input[key], cwd) : "";
    }
  }
}

// The line of a call: `text` leads with the tool's name and what runs (a Computer or Browser call's
// is its own Russian line), cut to 120 characters; `description` is the model's own words about
// it, shown after it and never in its place.
export function callLine(block, { cwd = "", named = null } = {}) {
  const name = textOf(block && block.name);
  const input = isObject(block && block.input) ? block.input : {};
  if (name === "Computer") return { text: computerLine(input), description: "" };
  if (name === "Browser") return { text: browserLine(input), description: "" };
  const what = cut(lineWhat(name, input, cwd), LINE_CHARS);
  const description = name === "Agent" || name.startsWith("mcp__") ? "" : textOf(input.description).trim();
  return { text: `${toolTitle(name, named)} ${what}`.trim(), description: cut(description, LINE_CHARS) };
}

// The longest text value an arguments block shows whole.
export const ARGUMENT_CHARS = 400;

// A call's arguments as indented JSON, each text longer than `limit` cut with the count of the
// characters left out, so that a cut never passes for the whole value.
export function argumentsText(input, limit = ARGUMENT_CHARS) {
  const shorten = (value) => {
    if (typeof value === "string") {
      const chars = [...value];
      return chars.length > limit ? `${chars.slice(0, limit).join("")}… [ещё ${chars.length - limit} симв.]` : value;
    }
    if (Array.isArray(value)) return value.map(shorten);
    if (isObject(value)) return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, shorten(item)]));
    return value;
  };
  return JSON.stringify(shorten(input === undefined ? {} : input), null, 2);
}

// The change of a Write or Edit: a diff summary {path, diff, …} (a request's preview, a result's
// meta), or a diff as text.
function changeOf(summary) {
  if (typeof summary === "string") return { path: "", diff: summary };
  if (!isObject(summary) || typeof summary.diff !== "string") return null;
  return { path: textOf(summary.path), diff: summary.diff };
}

// What runs, as a request and an opened call show it: `code` ({kind, text}: the command, the
// path, the address, the script, the text typed, or the arguments, with `whole` when a long value
// was cut) in a block of its own, the change of a Write or Edit (`diff`), `line` (a Computer or
// Browser call's words, with `host` for an address the browser opens), `description` (the
// model's words about the call), and `toolDescription` (an MCP server's words about its tool).
// `change`: the request's preview or the result's meta.
export function callDetails(name, input, { cwd = "", change = null, mcp = null } = {}) {
  const call = isObject(input) ? input : {};
  const details = { code: null, diff: null, line: null, host: null, description: "", toolDescription: "" };
  const code = (kind, text) => ({ kind, text });
  if (!name.startsWith("mcp__") && name !== "Agent") details.description = textOf(call.description).trim();
  switch (name) {
    case "Bash":
      details.code = code("command", textOf(call.command));
      break;
    case "Write":
    case "Edit": {
      const found = changeOf(change);
      details.code = code("path", shownPath(found?.path || textOf(call.file_path), cwd));
      if (found && found.diff) details.diff = found.diff;
      break;
    }
    case "Read":
      details.code = code("path", shownPath(call.file_path, cwd));
      break;
    case "WebFetch":
      details.code = code("address", textOf(call.url));
      break;
    case "Browser":
      details.line = browserLine(call);
      if (call.action === "open") {
        details.host = browserHost(call);
        details.code = code("address", textOf(call.url));
      } else if (call.action === "eval") {
        details.code = code("script", textOf(call.script));
      } else if (call.action === "type") {
        details.code = code("text", textOf(call.text));
      }
      break;
    case "Computer":
      details.line = computerLine(call);
      if ((call.action === "type" || call.action === "key") && textOf(call.text)) details.code = code("text", call.text);
      break;
    case "AskUserQuestion":
    case "ExitPlanMode":
    case "TodoWrite":
      break;
    default: {
      // A cut shows what it left out; the whole arguments are one press away.
      const shown = argumentsText(call);
      const whole = argumentsText(call, Infinity);
      details.code = { ...code("arguments", shown), whole: whole === shown ? null : whole };
      if (isObject(mcp)) details.toolDescription = textOf(mcp.description).trim();
    }
  }
  return details;
}

// The guard's findings of a request ("why", joined by "; "), one each.
export function requestFindings(ask) {
  return textOf(ask && ask.why)
    .split("; ")
    .map((finding) => finding.trim())
    .filter(Boolean);
}

// The words of the "always" button: what it allows from then on, as the back end words the rule;
// never the rule's own notation (words that are the rule itself are not used).
export function alwaysLabel(ask) {
  const allows = textOf(ask && ask.allows).trim();
  return allows && allows !== textOf(ask.rule).trim() ? `Всегда разрешать ${allows}` : "Всегда разрешать такие действия";
}

// The diff line that says the last line has no line feed.
export const NO_NEWLINE = "\\ No newline at end of file";
export const NO_NEWLINE_NOTE = "нет перевода строки в конце файла";

const modeLabels = {
  default: "спрашивать",
  acceptEdits: "правки сами",
  bypass: "без вопросов",
  guarded: "сам, спросит при риске",
};

// Results whose text speaks to the model (what to do next), each with the kind of result it
// comes in and its words for the user: [kind, a pattern of the text, the user's words (a text, or
// a function of the match and the text)]. The kinds keep a tool's own output (a command's, a
// file's) from ever being taken for one of them: "denied" is a refusal (meta "denied"), "error" an
// error result without meta, "failed" any error result, "answers" the answers to questions,
// "todos" a list's update.
const modelTexts = [
  ["denied", /^Пользователь не разрешил это действие(?: \(спрашивал: [^]*?\))? и написал: ([^]*)$/, (m) => `Запрещено. Ваш комментарий: ${m[1]}`],
  ["denied", /^Пользователь не разрешил это действие/, "Запрещено"],
  ["denied", /^Пользователь не стал отвечать/, "Без ответа"],
  ["denied", /^Пользователь просит доработать план: ([^]*)$/, (m) => `План отправлен на доработку: ${m[1]}`],
  ["denied", /^Пользователь не одобрил план/, "План не одобрен"],
  ["denied", /^(Сейчас режим плана: [^.]*\.)/, (m) => m[1]],
  ["error", /^(Сейчас режим плана: [^.]*\.)/, (m) => m[1]],
  ["error", /^Режим плана уже выключен/, "Режим плана уже выключен"],
  ["error", /^(Аргументы вызова — не JSON-объект)/, (m) => m[1]],
  ["error", /^(Субагент не может запускать своих субагентов)/, (m) => m[1]],
  ["error", /^(Нет инструмента «[^»]*») — внешние инструменты/, (m) => m[1]],
  ["failed", /^Сначала сделай снимок экрана/, "Сначала нужен снимок экрана"],
  ["failed", /^(Браузер оказался на [^]* — этот адрес не разрешён, страница не показана и закрыта\.) Чтобы открыть его, вызови open/, (m) => m[1]],
  ["answers", /^Ответы пользователя:\n/, (m, text) => `Ваши ответы:\n${text.slice(m[0].length)}`],
  ["todos", /^(Список задач обновлён: выполнено \d+ из \d+)\./, (m) => m[1]],
];

const repeatNote = /\n\nЭтот вызов с теми же данными уже \d+-й раз завершается этой ошибкой — повтор ничего не даст\.[^]*$/;

function resultKinds(result, meta) {
  const kinds = new Set();
  if (meta.denied === true && !meta.hook) kinds.add("denied");
  if (result.is_error === true && (result.meta === undefined || result.meta === null)) kinds.add("error");
  if (result.is_error === true) kinds.add("failed");
  if ("answers" in meta) kinds.add("answers");
  if ("todos" in meta) kinds.add("todos");
  return kinds;
}

// A result's text as the user reads it: the text itself, or, where it speaks to the model, what
// happened in the user's words. An approved plan names its new mode.
export function resultText(result) {
  const content = typeof result.content === "string" ? result.content : JSON.stringify(result.content, null, 2);
  // The note a failure repeated with the same input gets for the model.
  const text = result.is_error === true ? content.replace(repeatNote, "") : content;
  const meta = isObject(result.meta) ? result.meta : {};
  if (typeof meta.mode === "string" && text.startsWith("План одобрен")) {
    return `План одобрен, режим «${modeLabels[meta.mode] ?? meta.mode}»`;
  }
  const kinds = resultKinds(result, meta);
  for (const [kind, pattern, words] of modelTexts) {
    if (!kinds.has(kind)) continue;
    const match = pattern.exec(text);
    if (match) return typeof words === "function" ? words(match, text) : words;
  }
  return kinds.has("denied") ? "Запрещено" : text;
}
