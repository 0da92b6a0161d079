// The agent's running replies, one per chat at most, followed through the "agent" event for the
// whole page: a reply goes on while another chat is open, and a reloaded page rebuilds its
// running replies from agent_runs. The back end stores every reply itself; when one ends, the
// chat is read again and announced on the bus ("chat-saved"), and the page never saves it.
//
// Events change the state at once; views hear of it once per animation frame.
import { errorText, invoke, onEvent } from "../shared/api.js";
import { setAnswering } from "./answering.js";
import { agentStateFromRun, applyAgentEvent, emptyAgentState, isAgentMode } from "./agent.js";
import { reloadChat, updateChat } from "./store.js";

const runs = new Map();
const listeners = new Map();
let following = false;
let frame = 0;
const changed = new Set();

function listenersOf(chatId) {
  if (!listeners.has(chatId)) listeners.set(chatId, new Set());
  return listeners.get(chatId);
}

// Listeners get the chat's run, or the one that has just ended, or null.
function tell(chatId, run = runs.get(chatId) || null) {
  const current = runs.get(chatId);
  setAnswering("agent", chatId, !!current && !current.state.end);
  for (const listener of [...(listeners.get(chatId) || [])]) listener(run);
}

function flush() {
  frame = 0;
  const chats = [...changed];
  changed.clear();
  for (const chatId of chats) tell(chatId);
}

function changedNow(chatId) {
  changed.add(chatId);
  if (!frame) frame = requestAnimationFrame(flush);
}

// The run record: {chatId, msgId, state, todos, saved, saveError}.
function newRun(chatId, msgId) {
  return { chatId, msgId, state: emptyAgentState(msgId), todos: null, saved: null, saveError: null };
}

// The reply has ended: the stored chat is read again (in turn with the page's changes of it),
// announced, and the run goes.
async function ended(run) {
  try {
    run.saved = await reloadChat(run.chatId);
  } catch (error) {
    run.saveError = `Ответ не прочитан: ${errorText(error)}`;
  }
  if (runs.get(run.chatId) === run) runs.delete(run.chatId);
  tell(run.chatId, run);
}

function receive(event) {
  if (!event || typeof event.chatId !== "string") return;
  const chatId = event.chatId;
  if (event.type === "todos") {
    const run = runs.get(chatId);
    if (run) run.todos = Array.isArray(event.todos) ? event.todos : [];
    changedNow(chatId);
    return;
  }
  if (event.type === "mode") {
    // An approved plan changed the mode: the chat keeps it for its next replies.
    if (isAgentMode(event.mode)) updateChat(chatId, { fields: { mode: event.mode } }).catch(() => {});
    return;
  }
  let run = runs.get(chatId);
  if (!run || run.msgId !== event.msgId) {
    // A reply this page did not start (another window, a reload, the bridge) or a newer one.
    if (event.type === "end") return;
    run = newRun(chatId, event.msgId);
    runs.set(chatId, run);
  }
  run.state = applyAgentEvent(run.state, event);
  if (event.type === "end") {
    tell(chatId, run);
    ended(run);
  } else {
    changedNow(chatId);
  }
}

// Starts following the "agent" event and rebuilds the running replies; once per page.
export function followAgent() {
  if (following) return;
  following = true;
  onEvent("agent", receive);
  invoke("agent_runs")
    .then((list) => {
      for (const entry of Array.isArray(list) ? list : []) {
        if (!entry || typeof entry.chatId !== "string" || typeof entry.msgId !== "string") continue;
        const run = runs.get(entry.chatId);
        if (run && run.msgId === entry.msgId && run.state.end) continue;
        const next = run && run.msgId === entry.msgId ? run : newRun(entry.chatId, entry.msgId);
        next.state = agentStateFromRun(entry);
        runs.set(entry.chatId, next);
        changedNow(entry.chatId);
      }
    })
    .catch(() => {});
}

export function agentRun(chatId) {
  return (chatId && runs.get(chatId)) || null;
}

// `listener` gets the chat's run (null once it has gone) whenever it changes.
export function watchAgent(chatId, listener) {
  const set = listenersOf(chatId);
  set.add(listener);
  return () => set.delete(listener);
}

// Starts a reply of the agent to the chat's last message, the chat already stored with it.
// Resolves with null, or the back end's refusal (the run is then gone).
export async function startAgent(chatId, msgId, { providerId, model, options }) {
  followAgent();
  const run = newRun(chatId, msgId);
  runs.set(chatId, run);
  tell(chatId);
  try {
    await invoke("agent_start", { chatId, msgId, providerId, model, options });
    return null;
  } catch (error) {
    if (runs.get(chatId) === run) runs.delete(chatId);
    tell(chatId);
    return errorText(error);
  }
}

// The commands on a running reply; each resolves with null or the back end's message.
async function command(name, args) {
  try {
    await invoke(name, args);
    return null;
  } catch (error) {
    return errorText(error);
  }
}

export const stopAgent = (chatId) => command("agent_stop", { chatId });
export const steerAgent = (chatId, text) => command("agent_steer", { chatId, text });
export const setAgentMode = (chatId, mode) => command("agent_set_mode", { chatId, mode });
export const replyAgent = (chatId, id, reply) => command("agent_reply", { chatId, id, reply });

// Takes back the file changes that the tool calls `toolUseIds` of the chat made; resolves with
// the number of files or rejects with the back end's message.
export async function undoAgent(chatId, toolUseIds) {
  try {
    return await invoke("agent_undo", { chatId, toolUseIds });
  } catch (error) {
    throw errorText(error);
  }
}
