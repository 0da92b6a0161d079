// An agent's road through velmo-call, driven live: the program's own start with the provider's
// key in a private gnome-keyring, a fake provider (tests/support/fake_provider) on 127.0.0.1
// streaming a scripted reply per request in the format given as the first argument, and this
// script reading velmo-call's lines as they come and answering each "ask" with agent_reply.
//   Turn 1 (mode default): Read, Edit (allowed), Bash "make test" (always), the same Bash again
//     (runs unasked), Bash "rm -rf build" (refused with a note), a final text; then agent_undo.
//   Turn 2 (mode bypass): a Bash that sleeps, stopped with agent_stop while it runs.
//   Turn 3 (mode bypass): the stopped call is answered for the model; a Bash in the background,
//     which is gone once velmo-call has ended.
// Every process it starts leads a group of its own; the groups still running are ended at the end.
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const format = process.argv[2];
if (format !== "anthropic" && format !== "openai") throw new Error("usage: agent_road.mjs anthropic|openai");

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the test runs through ctest)`);
  return value;
}
const velmoCall = required("VELMO_ROAD_VELMO_CALL");
const fakeProvider = required("VELMO_ROAD_FAKE_PROVIDER");
const here = path.dirname(fileURLToPath(import.meta.url));

// Long enough for a busy machine: only a hang fails a wait.
const HANG_MS = 60000;
const CHAT = "road";
const KEY = "road-keyring-key-1";

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmo-road-"));
const project = path.join(tmp, "project");
const bodies = path.join(tmp, "bodies");
const home = path.join(tmp, "home");
for (const folder of [project, bodies, home, path.join(tmp, "run")]) fs.mkdirSync(folder, { recursive: true, mode: 0o700 });

const notes = path.join(project, "notes.txt");
const notesBefore = "первая строка\nвторая строка\nтретья строка\n";
fs.writeFileSync(notes, notesBefore);
fs.writeFileSync(path.join(project, "Makefile"), "test:\n\t@echo tests passed\n");
fs.mkdirSync(path.join(project, "build"));

// --- processes ---

const started = [];

function start(name, command, args, env) {
  const child = spawn(command, args, { env, stdio: ["pipe", "pipe", "pipe"], detached: true });
  const entry = { name, child, stderr: "", ended: new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal }))) };
  child.stderr.on("data", (chunk) => (entry.stderr += chunk));
  started.push(entry);
  return entry;
}

async function endGroups() {
  for (const { child, ended } of started.reverse()) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const signal = (name) => {
      try {
        process.kill(-child.pid, name);
      } catch {}
    };
    signal("SIGTERM");
    if ((await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 3000, "late"))])) === "late") signal("SIGKILL");
    await ended;
  }
}

// The processes of group `pgid` that have not ended (zombies waiting for their parent count as ended).
function liveProcessesOfGroup(pgid) {
  const live = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    // pid (comm) state ppid pgrp …: the command may hold spaces and parentheses.
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(pgrp) === pgid && state !== "Z") live.push(Number(entry));
  }
  return live;
}

// Polls `probe` until it gives a true value; a probe that throws has not found it yet.
async function waitUntil(what, probe, limitMs = HANG_MS) {
  const giveUp = Date.now() + limitMs;
  for (;;) {
    let value;
    try {
      value = probe();
    } catch {}
    if (value) return value;
    if (Date.now() > giveUp) throw new Error(`timed out after ${limitMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// --- the fake provider ---

const calls = {
  read: { id: "road_read", name: "Read", input: { file_path: notes } },
  edit: { id: "road_edit", name: "Edit", input: { file_path: notes, old_string: "вторая строка", new_string: "вторая строка, исправленная" } },
  test: { id: "road_test", name: "Bash", input: { command: "make test", description: "Запустить тесты" } },
  again: { id: "road_test_again", name: "Bash", input: { command: "make test", description: "Запустить тесты ещё раз" } },
  remove: { id: "road_remove", name: "Bash", input: { command: "rm -rf build", description: "Удалить сборку" } },
  sleep: { id: "road_sleep", name: "Bash", input: { command: "echo $$ > pg; sleep 30" } },
  background: { id: "road_background", name: "Bash", input: { command: "echo $$ > bg; sleep 300", run_in_background: true } },
};
const turnOneCalls = [calls.read, calls.edit, calls.test, calls.again, calls.remove];
const replies = [
  ...turnOneCalls.map((call) => ({ calls: [call], usage: { input: 1200, output: 40 } })),
  { text: "Готово: заметки поправлены, тесты проходят, сборку не трогал.", usage: { input: 1500, output: 30 } },
  { calls: [calls.sleep] },
  { calls: [calls.background] },
  { text: "Фоновая задача запущена." },
];
fs.writeFileSync(path.join(tmp, "script.json"), JSON.stringify({ replies, key: KEY, models: [{ id: "road-model", display_name: "Дорожная" }] }));

function body(number) {
  return JSON.parse(fs.readFileSync(path.join(bodies, `request-${number}.json`), "utf8"));
}
function requestCount() {
  return fs.readdirSync(bodies).filter((name) => name.endsWith(".json")).length;
}

// The tool results a request body carries, by call id: {text, error}.
function toolResults(requestBody) {
  const text = (content) =>
    typeof content === "string" ? content : (content ?? []).filter((part) => part.type === "text").map((part) => part.text).join("");
  const results = new Map();
  for (const message of requestBody.messages ?? []) {
    if (message.role === "tool") results.set(message.tool_call_id, { text: text(message.content) });
    if (!Array.isArray(message.content)) continue;
    for (const block of message.content)
      if (block.type === "tool_result") results.set(block.tool_use_id, { text: text(block.content), error: block.is_error === true });
  }
  return results;
}

// --- velmo-call ---

class Lines {
  all = [];
  waiters = [];
  ended = null;
  push(line) {
    this.all.push(line);
    for (const waiter of [...this.waiters]) if (waiter.match(line)) waiter.settle(line);
  }
  end(why) {
    this.ended = why;
    for (const waiter of [...this.waiters]) waiter.fail(new Error(`${waiter.what}: ${why}`));
  }
  // The first line from number `from` on that matches.
  wait(what, match, from = 0) {
    const found = this.all.slice(from).find(match);
    if (found) return Promise.resolve(found);
    if (this.ended) return Promise.reject(new Error(`${what}: ${this.ended}`));
    return new Promise((resolve, reject) => {
      const waiter = { what, match };
      const done = () => {
        clearTimeout(waiter.timer);
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
      };
      waiter.settle = (line) => (done(), resolve(line));
      waiter.fail = (error) => (done(), reject(error));
      waiter.timer = setTimeout(() => waiter.fail(new Error(`timed out waiting for ${what}`)), HANG_MS);
      this.waiters.push(waiter);
    });
  }
}

const privateEnv = {
  PATH: process.env.PATH,
  HOME: home,
  XDG_RUNTIME_DIR: path.join(tmp, "run"),
  XDG_DATA_HOME: path.join(home, "data"),
  XDG_CONFIG_HOME: path.join(home, "config"),
  XDG_CACHE_HOME: path.join(home, "cache"),
  VELMO_HOME: path.join(tmp, "velmo"),
  LC_ALL: "C.UTF-8",
};

const lines = new Lines();
const asks = [];
let answerAsk = () => {
  throw new Error("no ask expected here");
};
let velmo;
let callNumber = 0;

function send(cmd, args) {
  const id = `call-${++callNumber}`;
  velmo.child.stdin.write(JSON.stringify({ cmd, args, id }) + "\n");
  return lines.wait(`the answer to ${cmd}`, (line) => line.kind === "answer" && line.id === id);
}
async function ok(cmd, args) {
  const answer = await send(cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
}

const agentEvent = (line) => (line.kind === "event" && line.event === "agent" && line.window === "main" ? line.payload : null);
const isAgent = (type, match = () => true) => (line) => agentEvent(line)?.type === type && match(agentEvent(line));
const agentEventsSince = (from) => lines.all.slice(from).map(agentEvent).filter(Boolean);

const askReplies = [];
function onLine(line) {
  const event = agentEvent(line);
  if (event?.type === "ask") {
    asks.push(event.request);
    askReplies.push(send("agent_reply", { chatId: CHAT, id: event.request.id, reply: answerAsk(event.request) }));
  }
  lines.push(line);
}

function startVelmoCall() {
  velmo = start("velmo-call", "dbus-run-session", ["--", "sh", path.join(here, "velmo_call_keyring.sh"), velmoCall, "--wait", "60"], privateEnv);
  const reader = readline.createInterface({ input: velmo.child.stdout });
  reader.on("line", (text) => {
    try {
      onLine(JSON.parse(text));
    } catch {
      lines.push({ kind: "text", text });
    }
  });
  velmo.ended.then(({ code, signal }) => lines.end(`velmo-call ended (${code ?? signal}):\n${velmo.stderr}`));
}

// The user's message stored as the interface stores it, then the turn started; resolves with the
// "end" event and every agent event of the turn.
async function turn(msgId, text, options, onAsk) {
  const chat = structuredClone(await ok("local_chat_get", { id: CHAT }));
  const now = Math.floor(Date.now() / 1000);
  chat.messages.push({ id: `${msgId}-question`, role: "user", content: text, status: "done", attachments: [], createdAt: now });
  chat.updatedAt = now;
  await ok("local_chat_save", { chat });
  answerAsk = onAsk;
  const from = lines.all.length;
  await ok("agent_start", { chatId: CHAT, msgId, providerId: "fake", model: "road-model", options });
  const end = agentEvent(await lines.wait(`the end of ${msgId}`, isAgent("end", (event) => event.msgId === msgId), from));
  return { end, events: agentEventsSince(from) };
}

const messageOf = (chat, id) => chat.messages.find((message) => message.id === id);

// --- the road ---

async function road() {
  const fake = start("fake_provider", fakeProvider, [path.join(tmp, "script.json"), bodies], process.env);
  const [first] = await Promise.race([
    new Promise((resolve) => readline.createInterface({ input: fake.child.stdout }).once("line", (line) => resolve([line]))),
    fake.ended.then(({ code }) => {
      throw new Error(`fake_provider ended (${code}): ${fake.stderr}`);
    }),
  ]);
  const base = first.replace(/^provider /, "");

  startVelmoCall();
  await ok("provider_save", { provider: { id: "fake", name: "Фейк", format, baseUrl: base }, apiKey: KEY });
  // The stored key goes with the model list's request: a wrong one would get 401.
  await send("provider_models", { id: "fake", reply: { $channel: "models" } });
  const models = await lines.wait("the model list", (line) => line.kind === "channel" && line.channel === "models");
  assert.match(JSON.stringify(models.message), /road-model/);

  const created = Math.floor(Date.now() / 1000);
  await ok("local_chat_save", {
    chat: { id: CHAT, title: "Дорога агента", providerId: "fake", model: "road-model", pinned: false, createdAt: created, updatedAt: created, cwd: project, messages: [] },
  });

  // Turn 1.
  const note = "сборку не трогай, она нужна";
  const one = await turn("a1", "Поправь вторую строку заметок и прогони тесты", null, (request) => {
    if (request.id === calls.edit.id) return { decision: "allow" };
    if (request.id === calls.test.id) return { decision: "always" };
    return { decision: "deny", note };
  });
  assert.deepEqual(one.end, { type: "end", chatId: CHAT, msgId: "a1", status: "done", error: null, notes: [] });
  assert.deepEqual(asks.map((request) => request.id), [calls.edit.id, calls.test.id, calls.remove.id], "Read and the second make test run unasked");
  assert.ok(asks[0].preview, "the Edit's ask shows its change");
  assert.equal(asks[1].rule, "Bash(make test)");
  assert.equal(asks[1].allows, "ровно команду «make test»");
  for (const answer of await Promise.all(askReplies)) assert.equal(answer.ok, true, JSON.stringify(answer));
  const running = one.events.filter((event) => event.type === "running").map((event) => event.id);
  assert.deepEqual(running, [calls.read.id, calls.edit.id, calls.test.id, calls.again.id]);
  const output = one.events.filter((event) => event.type === "output" && event.id === calls.test.id).map((event) => event.text).join("");
  assert.match(output, /tests passed/);

  assert.equal(requestCount(), 6);
  const refusal = `Пользователь не разрешил это действие и написал: ${note}`;
  turnOneCalls.forEach((call, index) => {
    const results = toolResults(body(index + 2));
    assert.deepEqual([...results.keys()], turnOneCalls.slice(0, index + 1).map((earlier) => earlier.id), `request ${index + 2}`);
    const result = results.get(call.id);
    if (call === calls.read) assert.match(result.text, /вторая строка/);
    if (call === calls.test || call === calls.again) assert.match(result.text, /tests passed/);
    if (call === calls.remove) assert.equal(result.text, refusal);
  });
  assert.ok(fs.existsSync(path.join(project, "build")), "the refused command did not run");

  const afterOne = await ok("local_chat_get", { id: CHAT });
  assert.ok(afterOne.allow.includes("Bash(make test)"), JSON.stringify(afterOne.allow));
  const a1 = messageOf(afterOne, "a1");
  assert.equal(a1.status, "done");
  assert.ok(a1.usage && a1.usage.input > 0 && a1.usage.output > 0, JSON.stringify(a1.usage));
  const pairs = a1.blocks.filter((block) => block.type === "tool_use" || block.type === "tool_result");
  assert.deepEqual(
    pairs.map((block) => [block.type, block.id ?? block.tool_use_id]),
    turnOneCalls.flatMap((call) => [["tool_use", call.id], ["tool_result", call.id]]),
  );
  assert.deepEqual(pairs.find((block) => block.type === "tool_use" && block.id === calls.edit.id).input, calls.edit.input);
  const editResult = pairs.find((block) => block.type === "tool_result" && block.tool_use_id === calls.edit.id);
  assert.equal(editResult.meta.undo.before, notesBefore);
  assert.match(editResult.meta.undo.afterHash, /^[0-9a-f]{64}$/);
  assert.equal(pairs.find((block) => block.tool_use_id === calls.remove.id).is_error, true);
  assert.equal(a1.blocks.at(-1).type, "text");
  assert.equal(fs.readFileSync(notes, "utf8"), "первая строка\nвторая строка, исправленная\nтретья строка\n");

  // The undo the interface makes: every change of the reply that may be taken back.
  const steps = a1.blocks.filter((block) => block.type === "tool_result" && !block.is_error && block.meta?.undo).map((block) => block.tool_use_id);
  assert.equal(await ok("agent_undo", { chatId: CHAT, toolUseIds: steps }), 1);
  assert.equal(fs.readFileSync(notes, "utf8"), notesBefore);

  // Turn 2: stopped while its command runs (its shell has written its group's number).
  const groupFile = (name) => () => fs.readFileSync(path.join(project, name), "utf8").trim();
  let sleeper;
  let sleepEnds;
  const stopped = (async () => {
    await lines.wait("the sleeping command to run", isAgent("running", (event) => event.id === calls.sleep.id));
    sleeper = Number(await waitUntil("the sleeping command's group", groupFile("pg")));
    sleepEnds = Date.now() + 30000;
    await ok("agent_stop", { chatId: CHAT });
  })();
  const two = await turn("a2", "Подожди немного", { mode: "bypass" }, () => {
    throw new Error("bypass asks nothing");
  });
  await stopped;
  assert.deepEqual(two.end, { type: "end", chatId: CHAT, msgId: "a2", status: "stopped", error: null, notes: [] });
  assert.equal(messageOf(await ok("local_chat_get", { id: CHAT }), "a2").status, "stopped");
  // Before its sleep could have ended by itself: only the stop can have ended it.
  await waitUntil(`no process left in group ${sleeper}`, () => liveProcessesOfGroup(sleeper).length === 0, sleepEnds - 5000 - Date.now());

  // Turn 3: the model learns that the stopped call never finished; a command in the background.
  const three = await turn("a3", "Запусти долгую задачу в фоне", { mode: "bypass" }, () => {
    throw new Error("bypass asks nothing");
  });
  assert.equal(three.end.status, "done", JSON.stringify(three.end));
  assert.equal(toolResults(body(8)).get(calls.sleep.id)?.text, "Не выполнено: ответ остановили раньше.");
  const background = Number(await waitUntil("the background command's group", groupFile("bg")));
  assert.ok(liveProcessesOfGroup(background).length > 0, "the background command runs after its turn");

  velmo.child.stdin.end();
  const { code } = await velmo.ended;
  assert.equal(code, 0, velmo.stderr);
  await waitUntil(`no process left in group ${background}`, () => liveProcessesOfGroup(background).length === 0);
}

let failed = false;
try {
  await road();
  console.log(`${format}: the road is whole`);
} catch (error) {
  failed = true;
  console.error(error);
  console.error(`--- velmo-call's last lines:\n${lines.all.slice(-40).map((line) => JSON.stringify(line)).join("\n")}`);
  for (const { name, stderr } of started) if (stderr) console.error(`--- ${name} (standard error):\n${stderr.slice(-4000)}`);
} finally {
  await endGroups();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
