// The agent view's daily flow in the real web engine: the fake provider (tests/support/fake_provider)
// scripts a turn that keeps a todo list and asks before a Bash call. The list shows above the
// composer while its turn runs; a message sent meanwhile shows at once, marked as queued, and no
// steering reaches the turn; once the turn ends the list stays under its reply, the queued message
// goes as the next turn, and that turn starts without the list (also after a reload); its only
// change, a Word document written, cannot be undone, so it has no "Отменить правки". On the MCP
// tab a program field with arguments in it is refused with the hint; a server that fails shows
// its own words on its row; the edit button fills the form from its entry and saves it in place,
// after which it connects. Each step leaves <build>/ui-e2e/flow-NN-step.png.
import fs from "node:fs";
import path from "node:path";
import { By, click, find, HANG_MS, hook, Key, openProgram, paths, road, shot, startDriver, startFakeService, startKeyring, type, waitFor } from "./harness.mjs";
import { addScriptedProvider, answerAsk, askOf, startScriptedProvider, storedChat, waitForCallState } from "./agent_calls.mjs";
import { chatItems, chooseInDialog, folder, lastAssistant, openSettings, textOf, waitForReplyStatus } from "./steps.mjs";

const KEY = "ui-flow-road-key-1";
const MODEL = "flow-model";
const TITLE = "Строки заметок";

const project = path.join(folder, "flowproekt");
fs.rmSync(project, { recursive: true, force: true });
fs.mkdirSync(project, { recursive: true });
fs.writeFileSync(path.join(project, "notes.txt"), "один\nдва\nтри\n");

const todos = [
  { content: "Посчитать строки заметок", status: "in_progress", activeForm: "Считаю строки заметок" },
  { content: "Сказать итог", status: "pending", activeForm: "Говорю итог" },
];
const calls = {
  todo: { id: "flow_todo", name: "TodoWrite", input: { todos } },
  count: { id: "flow_count", name: "Bash", input: { command: "wc -l notes.txt", description: "Посчитать строки" } },
  report: { id: "flow_report", name: "Write", input: { file_path: path.join(project, "itog.docx"), content: "# Итог\n\nТри строки.\n" } },
};
const firstAnswer = "В заметках три строки.";
const queuedText = "А теперь одним словом";
const secondAnswer = "Три.";
const replies = [
  { text: "Составлю план.", calls: [calls.todo, calls.count] },
  { text: firstAnswer },
  { text: "Запишу итог.", calls: [calls.report] },
  { text: secondAnswer },
];

// The server-everything peer for the server changed in place.
const everything = path.join(paths.build, "node-peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const home = process.env.VELMO_HOME;
const userMcp = () => {
  const file = path.join(home, "mcp.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
};

// --- what the steps look at ---

async function todoLists(driver) {
  return Promise.all(
    (await driver.findElements(hook("agent-todos"))).map(async (list) => ({ place: await list.getAttribute("data-place"), text: await textOf(list) })),
  );
}

async function waitingMessages(driver) {
  return Promise.all(
    (await driver.findElements(hook("waiting-message"))).map(async (entry) => ({ how: await entry.getAttribute("data-how"), text: await textOf(entry) })),
  );
}

const userTexts = async (driver) => Promise.all((await driver.findElements(hook("message", '[data-role="user"]'))).map(textOf));

// --- the steps ---

async function begin(c) {
  await startKeyring();
  await startScriptedProvider(c, "flow", { replies, key: KEY, models: [{ id: MODEL, display_name: "Потоковая" }] }, TITLE);
  c.service = await startFakeService(folder);
  c.driverUrl = await startDriver({ VELMO_SITE_URL: c.service.site });
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}

async function setUp(c) {
  const { driver } = c;
  const providerId = await addScriptedProvider(c, "Фейковый поток", KEY, MODEL);
  await click(driver, "new-chat");
  await click(driver, "model-picker");
  await click(driver, "model-option", `[data-model="${providerId}:${MODEL}"]`);
  await chooseInDialog(() => click(driver, "project-folder"), project, `${c.step}-dialog`, { folder: true });
  await waitFor("the folder's name by the composer", async () => (await textOf(await find(driver, "project-folder"))).includes("flowproekt"));
  await (await find(driver, "agent-mode", "", HANG_MS, false)).click();
}

// The turn keeps its list and waits for the Bash: the list is above the composer.
async function listWhileRunning({ driver }) {
  await type(driver, "composer", "Посчитай строки заметок");
  await click(driver, "send");
  // The list's own call has no line; the next call's request shows once the list is set.
  await askOf(driver, calls.count.id);
  const lists = await waitFor("the list above the composer", async () => {
    const shown = await todoLists(driver);
    return shown.length === 1 && shown[0].place === "live" && shown;
  });
  if (!lists[0].text.includes("Считаю строки заметок") || !lists[0].text.includes("Сказать итог")) throw new Error(`the list reads ${lists[0].text}`);
}

// A message sent while the turn waits shows at once, queued; the turn gets no steering from it.
async function queueWhileRunning({ driver, step }) {
  await type(driver, "composer", queuedText);
  await click(driver, "send");
  const [entry] = await waitFor("the message marked as queued", async () => {
    const shown = await waitingMessages(driver);
    return shown.length === 1 && shown;
  });
  if (entry.how !== "queue" || !entry.text.includes(queuedText) || !entry.text.includes("в очереди")) throw new Error(`the waiting message reads ${JSON.stringify(entry)}`);
  if ((await userTexts(driver)).some((text) => text.includes(queuedText))) throw new Error("the queued message is already in the chat");
  await shot(`${step}-queued`);
}

// The Bash is allowed: the turn ends with the list under its reply, then the queued message goes
// as the next turn, which starts without the list.
async function queuedGoesNext(c) {
  const { driver } = c;
  await answerAsk(driver, calls.count.id, "ask-allow");
  await waitFor("the queued message in the chat", async () => (await userTexts(driver)).some((text) => text.includes(queuedText)));
  await answerAsk(driver, calls.report.id, "ask-allow");
  await waitForCallState(driver, calls.report.id, "done");
  const reply = await waitFor("the second turn's answer", async () => {
    const message = await lastAssistant(driver);
    return message && (await message.getAttribute("data-status")) === "done" && (await textOf(message)).includes(secondAnswer) && message;
  });
  if ((await reply.findElements(hook("agent-todos"))).length) throw new Error("the second reply shows a todo list");
  if (!fs.existsSync(path.join(project, "itog.docx"))) throw new Error("the document was not written");
  if ((await driver.findElements(hook("agent-undo"))).length) throw new Error("a reply whose only change cannot be undone offers the undo");
  if ((await waitingMessages(driver)).length) throw new Error("a waiting message stays after it was sent");
  c.chatId = (await chatItems(driver))[0]?.id;
  await waitFor("both turns stored", () => storedChat(c.chatId).includes(secondAnswer));
  const stored = storedChat(c.chatId);
  if (stored.indexOf(firstAnswer) > stored.indexOf(queuedText)) throw new Error("the queued message was stored before the first answer");
}

async function listUnderItsReply({ driver }) {
  const lists = await todoLists(driver);
  if (lists.length !== 1 || lists[0].place !== "reply") throw new Error(`the lists shown are ${JSON.stringify(lists)}`);
  const first = (await driver.findElements(hook("message", '[data-role="assistant"]')))[0];
  if (!(await textOf(first)).includes(firstAnswer) || (await first.findElements(hook("agent-todos"))).length !== 1)
    throw new Error("the list is not under the reply that set it");
}

// After a reload the chat shows the same: the list under the first reply, none above the composer.
async function afterReload(c) {
  const { driver } = c;
  await driver.navigate().refresh();
  await waitFor("the page again", async () => (await driver.executeScript("return document.readyState")) === "complete");
  await click(driver, "chat-item", `[data-id="${c.chatId}"]`);
  await waitForReplyStatus(driver, "done");
  await waitFor("the reply's list", async () => (await todoLists(driver)).length === 1);
  await listUnderItsReply(c);
}

async function mcpCommandWithArgs({ driver, step }) {
  await openSettings(driver, "extensions");
  await click(driver, "ext-tab", '[data-tab="mcp"]');
  await click(driver, "mcp-add");
  await type(driver, "mcp-field", "notes", '[data-field="name"]');
  await type(driver, "mcp-field", "sh -c 'exit 1'", '[data-field="command"]');
  await click(driver, "mcp-save");
  const error = await textOf(await find(driver, "mcp-error"));
  if (!error.includes("только программа, без пробелов") || !error.includes("«Аргументы»")) throw new Error(`the form says ${error}`);
  if (userMcp().mcpServers?.notes) throw new Error("the refused server was saved");
  await shot(`${step}-hint`);
}

// A program that fails: its own last words show on its row.
async function mcpServerWords({ driver }) {
  await type(driver, "mcp-field", "/bin/sh", '[data-field="command"]');
  await type(driver, "mcp-field", `-c${Key.ENTER}echo 'Error: NOTES_TOKEN is not set' >&2; exit 1`, '[data-field="args"]');
  await click(driver, "mcp-save");
  await waitFor("the server in mcp.json", () => userMcp().mcpServers?.notes);
  const row = await find(driver, "mcp-server", '[data-name="notes"][data-state="error"]');
  const words = await textOf(await row.findElement(hook("mcp-server-error")));
  if (!words.includes("Сервер сообщил") || !words.includes("Error: NOTES_TOKEN is not set")) throw new Error(`the row says ${words}`);
}

// The edit button fills the form from the entry; saved, the server is changed in place.
async function mcpEditInPlace({ driver, step }) {
  const row = await find(driver, "mcp-server", '[data-name="notes"]');
  await (await row.findElement(hook("mcp-edit"))).click();
  const form = await find(driver, "mcp-form", '[data-editing="notes"]');
  const command = await form.findElement(hook("mcp-field", '[data-field="command"]'));
  if ((await command.getAttribute("value")) !== "/bin/sh") throw new Error(`the form's program is ${await command.getAttribute("value")}`);
  await shot(`${step}-filled`);
  await type(driver, "mcp-field", process.execPath, '[data-field="command"]');
  await type(driver, "mcp-field", `${everything}${Key.ENTER}stdio`, '[data-field="args"]');
  await click(driver, "mcp-save");
  await waitFor("the entry changed in mcp.json", () => userMcp().mcpServers?.notes?.command === process.execPath);
  if (JSON.stringify(userMcp().mcpServers) !== JSON.stringify({ notes: { args: [everything, "stdio"], command: process.execPath } }))
    throw new Error(`mcp.json holds ${JSON.stringify(userMcp())}`);
  await find(driver, "mcp-server", '[data-name="notes"][data-state="connected"]');
  if ((await driver.findElements(hook("mcp-server-error"))).length) throw new Error("the old error stays on the row");
}

const context = {};
try {
  await road("page flow road", "flow-", [
    { name: "start", run: begin },
    { name: "set-up", run: setUp },
    { name: "list-while-running", run: listWhileRunning },
    { name: "queue-while-running", run: queueWhileRunning },
    { name: "queued-goes-next", run: queuedGoesNext },
    { name: "list-under-its-reply", run: listUnderItsReply },
    { name: "after-reload", run: afterReload },
    { name: "mcp-command-with-args", run: mcpCommandWithArgs },
    { name: "mcp-server-words", run: mcpServerWords },
    { name: "mcp-edit-in-place", run: mcpEditInPlace },
  ], context);
} finally {
  context.front?.closeAllConnections();
  context.front?.close();
}
