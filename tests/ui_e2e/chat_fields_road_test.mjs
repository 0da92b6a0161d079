// A chat whose fields change while the agent works, in the real web engine: the fake provider
// (tests/support/fake_provider) scripts three turns, each a Read and an Edit of the project's
// notes and a closing text. While each Edit waits for approval the permission mode is switched to
// "acceptEdits", which lets the Edit run, and then back and forth sixty times as the turn stores
// its reply and ends. Every reply stays whole: done, its text and calls shown, "Отменить правки"
// under it, the chat file holding it, and the next turn's request carrying the Edit and the
// closing text, with no two user messages in a row; the mode stays the last one chosen. The statistics count the three answers in words; a reload and a
// restart open the chat the window showed. Each step leaves <build>/ui-e2e/fields-NN-step.png.
import fs from "node:fs";
import path from "node:path";
import { By, click, find, HANG_MS, hook, openProgram, paths, road, startDriver, startFakeService, startKeyring, type, waitFor } from "./harness.mjs";
import { addScriptedProvider, askOf, startScriptedProvider, storedChat, waitForCallState } from "./agent_calls.mjs";
import { chooseInDialog, folder, openSettings, restart, textOf } from "./steps.mjs";

const KEY = "ui-fields-road-key-1";
const MODEL = "fields-model";
const TITLE = "Правка строк";
const ROUNDS = 3;

const project = path.join(folder, "polya");
const notes = path.join(project, "notes.txt");
fs.rmSync(project, { recursive: true, force: true });
fs.mkdirSync(project, { recursive: true });
fs.writeFileSync(notes, Array.from({ length: ROUNDS }, (_, i) => `строка ${i + 1}\n`).join(""));

const edited = (round) => `строка ${round} исправлена`;
const closing = (round) => `Готово: строка ${round} исправлена.`;
const readCall = (round) => ({ id: `fields_read_${round}`, name: "Read", input: { file_path: notes } });
const editCall = (round) => ({
  id: `fields_edit_${round}`,
  name: "Edit",
  input: { file_path: notes, old_string: `строка ${round}\n`, new_string: `${edited(round)}\n` },
});
// Two model requests a turn: the calls, then the closing text.
const replies = Array.from({ length: ROUNDS }, (_, i) => [
  { text: `Правлю строку ${i + 1}.`, calls: [readCall(i + 1), editCall(i + 1)] },
  { text: closing(i + 1) },
]).flat();

const bodies = path.join(paths.session, "bodies");
const requestBody = (n) => JSON.parse(fs.readFileSync(path.join(bodies, `request-${n}.json`), "utf8"));

const assistants = async (driver) => driver.findElements(hook("message", '[data-role="assistant"]'));

async function modeIs(driver, mode) {
  return (await (await find(driver, "agent-permission")).getAttribute("value")) === mode;
}

// Each reply done, with its closing text, its Edit done and "Отменить правки" under it.
async function repliesWhole(driver, count) {
  await waitFor(`${count} replies done`, async () => {
    const shown = await assistants(driver);
    if (shown.length !== count) return false;
    for (const message of shown) if ((await message.getAttribute("data-status")) !== "done") return false;
    return true;
  });
  const shown = await assistants(driver);
  for (let round = 1; round <= count; round += 1) {
    const message = shown[round - 1];
    const text = await textOf(message);
    if (!text.includes(closing(round))) throw new Error(`reply ${round} reads ${text}`);
    const [edit] = await message.findElements(hook("tool-call", `[data-id="${editCall(round).id}"]`));
    if (!edit || (await edit.getAttribute("data-state")) !== "done") throw new Error(`reply ${round} lost its Edit`);
    if ((await message.findElements(hook("agent-undo"))).length !== 1) throw new Error(`reply ${round} has no "Отменить правки"`);
  }
}

// --- the steps ---

async function begin(c) {
  await startKeyring();
  await startScriptedProvider(c, "fields", { replies, key: KEY, models: [{ id: MODEL, display_name: "Полевая" }] }, TITLE);
  c.service = await startFakeService(folder);
  c.driverUrl = await startDriver({ VELMO_SITE_URL: c.service.site });
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}

async function addProvider(c) {
  c.providerId = await addScriptedProvider(c, "Фейковый агент", KEY, MODEL);
}

async function newAgentChat(c) {
  const { driver } = c;
  await click(driver, "new-chat");
  await click(driver, "model-picker");
  await click(driver, "model-option", `[data-model="${c.providerId}:${MODEL}"]`);
  await chooseInDialog(() => click(driver, "project-folder"), project, `${c.step}-dialog`, { folder: true });
  await waitFor("the folder's name by the composer", async () => (await textOf(await find(driver, "project-folder"))).includes("polya"));
  await (await find(driver, "agent-mode", "", HANG_MS, false)).click();
  if (!(await modeIs(driver, "default"))) throw new Error("the agent starts in another mode");
}

// The mode select switched as a person does it, only faster: `count` (even) changes, `everyMs`
// apart, "acceptEdits" first and then back and forth, the last one "default".
const switchModes = (driver, count, everyMs) =>
  driver.executeAsyncScript(
    `const [count, everyMs, done] = arguments;
     const select = document.querySelector('[data-test="agent-permission"]');
     let left = count;
     const next = () => {
       left -= 1;
       select.value = left % 2 === 0 ? "default" : "acceptEdits";
       select.dispatchEvent(new Event("change", { bubbles: true }));
       if (left > 0) setTimeout(next, everyMs);
       else done();
     };
     next();`,
    count,
    everyMs,
  );

// One turn: while the Edit asks, the mode is switched to "acceptEdits", which lets the waiting
// Edit run, and then back and forth many times while the turn goes on to store its reply and end.
function turn(round) {
  return async (c) => {
    const { driver } = c;
    await type(driver, "composer", `Поправь строку ${round}`);
    await click(driver, "send");
    await waitForCallState(driver, readCall(round).id, "done");
    await askOf(driver, editCall(round).id);
    await switchModes(driver, 60, 5);
    await waitFor("the mode select on default", () => modeIs(driver, "default"));
    await repliesWhole(driver, round);
    if (!fs.readFileSync(notes, "utf8").includes(edited(round))) throw new Error(`line ${round} is not edited on disk`);
    c.chatId = await (await find(driver, "chat-item", ".open")).getAttribute("data-id");
    await waitFor("the chat file with every reply done and the last mode", () => {
      const lines = storedChat(c.chatId).split("\n").filter(Boolean).map((line) => JSON.parse(line));
      const replies = lines.filter((line) => line.type === "message" && line.role === "assistant");
      return lines[0].mode === "default" && replies.length === round && replies.every((reply) => reply.status === "done" && reply.content.includes("Готово"));
    });
  };
}

// The requests that opened turns 2 and 3 carry the turn before whole.
async function nextRequestsWhole() {
  for (let round = 2; round <= ROUNDS; round += 1) {
    const { messages } = requestBody(2 * round - 1);
    const roles = messages.map((m) => m.role);
    for (let i = 1; i < roles.length; i += 1) {
      if (roles[i] === "user" && roles[i - 1] === "user") throw new Error(`turn ${round} was asked with two user messages in a row: ${roles}`);
    }
    const previous = round - 1;
    if (!messages.some((m) => m.role === "tool" && m.tool_call_id === editCall(previous).id)) throw new Error(`turn ${round}'s request lacks the Edit of turn ${previous}`);
    if (!messages.some((m) => m.role === "assistant" && JSON.stringify(m.content ?? "").includes(closing(previous))))
      throw new Error(`turn ${round}'s request lacks the reply of turn ${previous}`);
  }
}

// The statistics count the answers in words.
async function statistics({ driver }) {
  await openSettings(driver, "usage");
  const answers = await find(driver, "usage-answers");
  await waitFor("three answers counted", async () => (await textOf(await answers.findElement(By.css(".usage-total-value")))) === "3");
  const word = await textOf(await answers.findElement(By.css(".muted")));
  if (word !== "ответа") throw new Error(`three answers are called «${word}»`);
  const days = await Promise.all((await driver.findElements(hook("usage-day"))).map((bar) => bar.getAttribute("title")));
  if (!days.some((title) => title.endsWith(", 3 ответа"))) throw new Error(`the days read ${days.join(" | ")}`);
}

async function backToTheChat({ driver, chatId }) {
  await click(driver, "chat-item", `[data-id="${chatId}"]`);
  await repliesWhole(driver, ROUNDS);
}

// A reload opens the chat the window showed, without a click.
async function reload(c) {
  await c.driver.navigate().refresh();
  await waitFor("the page again", async () => (await c.driver.executeScript("return document.readyState")) === "complete");
  await theChatOpen(c);
}

async function theChatOpen({ driver, chatId }) {
  await waitFor("the chat open", async () => {
    const [open] = await driver.findElements(hook("chat-item", ".open"));
    return open && (await open.getAttribute("data-id")) === chatId;
  });
  await waitFor("the chat's title", async () => (await textOf(await find(driver, "chat-title"))).includes(TITLE));
  await repliesWhole(driver, ROUNDS);
}

async function afterRestart(c) {
  await restart(c);
  await theChatOpen(c);
}

const context = {};
try {
  await road("chat fields road", "fields-", [
    { name: "start", run: begin },
    { name: "add-provider", run: addProvider },
    { name: "new-agent-chat", run: newAgentChat },
    ...Array.from({ length: ROUNDS }, (_, i) => ({ name: `turn-${i + 1}-mode-switched`, run: turn(i + 1) })),
    { name: "next-requests-whole", run: nextRequestsWhole },
    { name: "statistics", run: statistics },
    { name: "back-to-the-chat", run: backToTheChat },
    { name: "reload", run: reload },
    { name: "restart", run: afterRestart },
  ], context);
} finally {
  context.front?.closeAllConnections();
  context.front?.close();
}
