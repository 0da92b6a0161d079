// An agent reply as the page sees it: the live state built from the "agent" events (or from an
// entry of agent_runs after a reload), the message it shows as, the items it is drawn from, and
// the undo steps of stored replies. Plain functions: no page, no back end.
import { callLine } from "./toolView.js";

// The permission modes with the labels the composer shows.
export const agentModes = [
  { value: "default", label: "Спрашивать разрешения" },
  { value: "acceptEdits", label: "Разрешать правки файлов" },
  { value: "guarded", label: "Проверять команды" },
  { value: "bypass", label: "Без подтверждений" },
  { value: "plan", label: "Только план" },
];

export function isAgentMode(mode) {
  return agentModes.some((m) => m.value === mode);
}

// The state of a running reply; `end` becomes {status, error, notes} with the "end" event.
// `outputs` holds each call's live output, at most its last `outputTail` characters, and
// `skipped` the bytes of it left out before them.
export function emptyAgentState(msgId) {
  return { msgId, blocks: [], asks: [], outputs: {}, skipped: {}, running: null, usage: null, end: null };
}

// The end of a call's output the page keeps: the back end's figure for the tail a reply keeps.
export const outputTail = 200000;

// The bytes `text` takes in UTF-8, which is how the back end counts what it left out.
export function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x80) bytes += 1;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code < 0xdc00 && i + 1 < text.length) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
}

// The last `limit` characters of a text, never half a surrogate pair, and the UTF-8 bytes left
// out before them.
export function keepTail(text, limit = outputTail) {
  if (text.length <= limit) return { text, dropped: 0 };
  let cut = text.length - limit;
  const code = text.charCodeAt(cut);
  if (code >= 0xdc00 && code < 0xe000) cut++;
  return { text: text.slice(cut), dropped: utf8Length(text.slice(0, cut)) };
}

// The line above an output whose beginning was left out.
export function skippedLine(bytes) {
  const size = bytes < 1024 * 1024 ? `${Math.max(1, Math.round(bytes / 1024))} КБ` : `${(bytes / (1024 * 1024)).toFixed(1).replace(".", ",")} МБ`;
  return `… пропущено ${size} вывода`;
}

// One "output" event taken into a call's kept output: a piece that the back end sent after
// leaving bytes out does not join what came before it.
function addOutput(state, event) {
  const id = textOf(event.id);
  const before = textOf(state.outputs[id]);
  const gap = Number(event.skipped) > 0 ? Number(event.skipped) : 0;
  const kept = keepTail(gap ? textOf(event.text) : before + textOf(event.text));
  const skipped = (Number(state.skipped[id]) || 0) + (gap ? gap + utf8Length(before) : 0) + kept.dropped;
  return { ...state, outputs: { ...state.outputs, [id]: kept.text }, skipped: { ...state.skipped, [id]: skipped } };
}

// The state an entry of agent_runs gives: {chatId, msgId, state: {blocks, asks, outputs, running,
// input, output, context, skipped}}.
export function agentStateFromRun(entry) {
  const state = (entry && entry.state) || {};
  const usage = { input: Number(state.input) || 0, output: Number(state.output) || 0, context: Number(state.context) || 0 };
  return {
    msgId: entry.msgId,
    blocks: Array.isArray(state.blocks) ? state.blocks : [],
    asks: Array.isArray(state.asks) ? state.asks : [],
    outputs: state.outputs && typeof state.outputs === "object" ? state.outputs : {},
    skipped: state.skipped && typeof state.skipped === "object" ? state.skipped : {},
    running: typeof state.running === "string" ? state.running : null,
    usage: usage.input || usage.output ? usage : null,
    end: null,
  };
}

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const textOf = (value) => (typeof value === "string" ? value : "");

function appendText(blocks, text) {
  const last = blocks[blocks.length - 1];
  if (isObject(last) && last.type === "text") return [...blocks.slice(0, -1), { ...last, text: textOf(last.text) + text }];
  return [...blocks, { type: "text", text }];
}

function appendReasoning(blocks, text) {
  const last = blocks[blocks.length - 1];
  if (isObject(last) && last.type === "thinking" && !("signature" in last)) {
    return [...blocks.slice(0, -1), { ...last, thinking: textOf(last.thinking) + text }];
  }
  return [...blocks, { type: "thinking", thinking: text }];
}

// Text already shown that turned out to be reasoning: taken off the end of the last text block.
function recast(blocks, text) {
  const last = blocks[blocks.length - 1];
  if (!isObject(last) || last.type !== "text" || !textOf(last.text).endsWith(text)) return blocks;
  const rest = textOf(last.text).slice(0, textOf(last.text).length - text.length);
  const kept = rest.trim() ? [...blocks.slice(0, -1), { ...last, text: rest }] : blocks.slice(0, -1);
  return [...kept, { type: "thinking", thinking: text }];
}

// A block heard again (a reload's snapshot already held it) is not added twice.
function sameBlock(a, b) {
  if (!isObject(a) || !isObject(b) || a.type !== b.type) return false;
  if (a.type === "tool_use") return a.id === b.id;
  if (a.type === "tool_result") return a.tool_use_id === b.tool_use_id;
  return false;
}

// Applies one "agent" event of this reply; returns a new state (the given one is left as it was).
export function applyAgentEvent(state, event) {
  if (!isObject(event) || state.end) return state;
  switch (event.type) {
    case "delta":
      return { ...state, blocks: appendText(state.blocks, textOf(event.text)) };
    case "reasoning":
      return { ...state, blocks: appendReasoning(state.blocks, textOf(event.text)) };
    case "recast":
      return { ...state, blocks: recast(state.blocks, textOf(event.text)) };
    case "block":
      if (!isObject(event.block) || state.blocks.some((b) => sameBlock(b, event.block))) return state;
      return { ...state, blocks: [...state.blocks, event.block] };
    case "running":
      return { ...state, running: textOf(event.id) || null };
    case "output":
      return addOutput(state, event);
    case "ask": {
      const request = event.request;
      if (!isObject(request)) return state;
      return { ...state, asks: [...state.asks.filter((a) => a.id !== request.id), request] };
    }
    case "answered":
      return { ...state, asks: state.asks.filter((a) => a.id !== event.id) };
    case "usage":
      return { ...state, usage: { input: Number(event.input) || 0, output: Number(event.output) || 0, context: Number(event.context) || 0 } };
    case "end":
      return {
        ...state,
        asks: [],
        running: null,
        end: {
          status: textOf(event.status) || "done",
          error: typeof event.error === "string" ? event.error : null,
          notes: Array.isArray(event.notes) ? event.notes.filter((n) => typeof n === "string") : [],
        },
      };
    default:
      return state;
  }
}

function joinedTexts(blocks, type, member) {
  return blocks
    .filter((b) => isObject(b) && b.type === type && textOf(b[member]).trim())
    .map((b) => b[member])
    .join("\n\n");
}

// The assistant message the state shows as, over the stored one (`base`, or a new one).
export function agentMessage(base, state, model = null) {
  const message = {
    attachments: [],
    createdAt: 0,
    sources: [],
    model,
    ...base,
    id: state.msgId,
    role: "assistant",
    content: joinedTexts(state.blocks, "text", "text"),
    reasoning: joinedTexts(state.blocks, "thinking", "thinking"),
    blocks: state.blocks,
    status: state.end ? state.end.status : "streaming",
    error: state.end ? state.end.error : null,
  };
  if (state.usage) message.usage = state.usage;
  return message;
}

// A message that only the agent writes: one with tool calls, tool results or notes.
export function isAgentReply(message) {
  return Array.isArray(message.blocks) && message.blocks.some((b) => isObject(b) && ["tool_use", "tool_result", "note"].includes(b.type));
}

// The one-line summary of a tool call: the tool's Russian name (an MCP tool's "server: tool") and
// what runs, cut to 120 characters (callLine in toolView.js); a Computer or Browser call's is its
// own line, which says what it does to the screen or the page.
export function toolSummary(block, cwd = "") {
  return callLine(block, { cwd }).text;
}

// The cells an Edit call sets in a workbook, as [address, shown value] pairs in the input's
// order ("очистить" for null, which clears the cell); null for any other call.
export function editCells(name, input) {
  if (name !== "Edit" || !input || typeof input !== "object") return null;
  const cells = input.cells;
  if (!cells || typeof cells !== "object" || Array.isArray(cells)) return null;
  const rows = Object.entries(cells).map(([address, value]) => [
    address,
    value === null ? "очистить" : typeof value === "string" ? value : JSON.stringify(value),
  ]);
  return rows.length ? rows : null;
}

// What a call shows of its output: the tail its result keeps (a command's output, a subagent's
// lines, what a stopped call had printed), else the live one; whether it was stopped; whether its
// result text is shown too (not where it only repeats the output, nor the words a stopped call
// leaves the model); and a command's end in the user's words.
export function callOutput(name, result, live = "", liveSkipped = 0) {
  const meta = result && isObject(result.meta) ? result.meta : {};
  const stopped = meta.stopped === true;
  const printed = (name === "Bash" || stopped) && typeof meta.output === "string";
  const kept = typeof meta.lines === "string" ? [meta.lines, meta.linesSkipped] : printed ? [meta.output, meta.outputSkipped] : null;
  const [output, skipped] = kept ?? [live, liveSkipped];
  const command = name === "Bash" && typeof meta.output === "string" && meta.output !== "";
  let exit = null;
  if (command && meta.timedOut === true) exit = "Остановлено: вышло время";
  else if (command && typeof meta.exitCode === "number" && meta.exitCode !== 0) exit = `Код выхода: ${meta.exitCode}`;
  return { output: textOf(output), skipped: Number(skipped) || 0, stopped, showResult: !!result && !stopped && !command, exit };
}

// What a reply is drawn from, in block order: texts, reasonings, notes, tool calls (each with its
// line, its result, its output as callOutput gives it, whether it runs and the request waiting for
// it) and requests that belong to no call shown. A TodoWrite call has no line: the list itself
// shows. `cwd`: the project folder, which the lines' paths are shown relative to.
export function replyItems(blocks, { asks = [], outputs = {}, skipped = {}, running = null } = {}, cwd = "") {
  const results = new Map();
  for (const block of blocks) if (isObject(block) && block.type === "tool_result") results.set(block.tool_use_id, block);
  const items = [];
  const shownCalls = new Set();
  for (const block of blocks) {
    if (!isObject(block)) continue;
    if (block.type === "text" && textOf(block.text).trim()) items.push({ kind: "text", text: block.text });
    else if (block.type === "thinking" && textOf(block.thinking).trim()) items.push({ kind: "thinking", text: block.thinking });
    else if (block.type === "note" && textOf(block.text).trim()) items.push({ kind: "note", text: block.text });
    else if (block.type === "tool_use") {
      shownCalls.add(block.id);
      const ask = asks.find((a) => a.id === block.id) || null;
      if (block.name === "TodoWrite" && !ask) continue;
      const result = results.get(block.id) || null;
      const line = callLine(block, { cwd, named: ask?.mcp ?? result?.meta });
      items.push({
        kind: "tool",
        id: block.id,
        name: textOf(block.name),
        input: block.input,
        summary: line.text,
        description: line.description,
        result,
        ...callOutput(textOf(block.name), result, textOf(outputs[block.id]), skipped[block.id]),
        running: running === block.id && !results.has(block.id),
        ask,
      });
    }
  }
  for (const ask of asks) if (!shownCalls.has(ask.id)) items.push({ kind: "ask", ask });
  return items;
}

// The todo list of a reply: the one its last TodoWrite call set (kept in that result's meta), or
// null when the reply set none. The list belongs to its reply: a later turn starts without it.
export function replyTodos(blocks) {
  let todos = null;
  for (const block of Array.isArray(blocks) ? blocks : []) {
    if (!isObject(block) || block.type !== "tool_result" || block.is_error === true) continue;
    if (isObject(block.meta) && Array.isArray(block.meta.todos)) todos = block.meta.todos;
  }
  return todos;
}

// The list shown while a turn runs: the latest "todos" event, else the one its blocks hold (a
// reloaded page rebuilds the reply from agent_runs, without the events before).
export function liveTodos(run) {
  if (!run) return null;
  return Array.isArray(run.todos) ? run.todos : replyTodos(run.state && run.state.blocks);
}

// What the undo of replies takes back: every result that is not an error and whose meta holds
// both `path` and `undo` data, in block order. The back end finds each change by its call's id
// in its own record of the chat; the paths only count the files for the confirmation.
export function undoableChanges(messages) {
  const changes = [];
  for (const message of messages) {
    for (const block of Array.isArray(message.blocks) ? message.blocks : []) {
      if (!isObject(block) || block.type !== "tool_result" || block.is_error === true) continue;
      const meta = block.meta;
      if (!isObject(meta) || typeof meta.path !== "string" || !isObject(meta.undo)) continue;
      changes.push({ toolUseId: block.tool_use_id, path: meta.path });
    }
  }
  return changes;
}

// Why a change cannot be undone, for the undo's dialog: a Word or Excel file is rebuilt whole, a
// file on a remote target is out of reach, and any other file was too large to keep.
export function skipReason(path) {
  const name = path.toLowerCase();
  if (name.endsWith(".docx")) return "документ Word";
  if (name.endsWith(".xlsx") || name.endsWith(".xlsm")) return "книга Excel";
  if (/^(ssh|docker|wsl):\/\//.test(name)) return "на сервере";
  return "больше 256 КБ";
}

// The changes the undo of replies leaves as they are: results that are not errors whose meta
// holds a path and an undo of null, one per file, in block order, each with its reason.
export function skippedChanges(messages) {
  const skipped = new Map();
  for (const message of messages) {
    for (const block of Array.isArray(message.blocks) ? message.blocks : []) {
      if (!isObject(block) || block.type !== "tool_result" || block.is_error === true) continue;
      const meta = block.meta;
      if (!isObject(meta) || typeof meta.path !== "string" || meta.undo !== null) continue;
      if (!skipped.has(meta.path)) skipped.set(meta.path, { path: meta.path, reason: skipReason(meta.path) });
    }
  }
  return [...skipped.values()];
}

// How many files the changes touch.
export function changedFileCount(changes) {
  return new Set(changes.map((c) => c.path)).size;
}

// The options of agent_start from the preferences, the chat's mode and the model.
export function agentOptions(prefs, mode, model) {
  const toggles = (prefs && prefs.toggles) || {};
  return { reasoning: toggles.thinking === true, webSearch: toggles.webSearch === true, mode, vision: !!(model && model.vision) };
}

// The mode a chat's agent switch starts with: the chat's own, else the preference's.
export function chatAgentMode(chat, prefs) {
  if (chat && isAgentMode(chat.mode)) return chat.mode;
  const mode = prefs && prefs.toggles && prefs.toggles.mode;
  return isAgentMode(mode) ? mode : "default";
}

// The answers of an AskUserQuestion request: question text → the chosen labels (a list when
// several may be chosen, else one text), the user's own text in place of a choice when given.
export function questionAnswers(questions, chosen, typed) {
  const answers = {};
  (Array.isArray(questions) ? questions : []).forEach((question, i) => {
    const key = textOf(question && question.question);
    const own = textOf(typed[i]).trim();
    const picked = chosen[i] || [];
    if (own) answers[key] = question.multiSelect ? [...picked, own] : own;
    else if (picked.length) answers[key] = question.multiSelect ? picked : picked[0];
  });
  return answers;
}
