// The agent's road in the real web engine: the fake provider (tests/support/fake_provider) added as
// a provider of the user, streaming a scripted reply per model request; the project folder picked
// in the GTK folder dialog, the agent switched on, a task sent; the Edit allowed with a click, a
// workbook read and its cell set by an Edit whose request shows the cell above its preview, the
// Bash answered "always" and the same Bash then run unasked; a reload while a request waits shows
// it again and answering it goes on; a Write of the Word document, allowed, rebuilds it from
// Markdown; the reply ends with its tool calls shown; its undo lists the file it puts back and,
// apart, the documents it cannot take back, then puts the file back on disk and leaves the
// documents; after a restart the chat still shows its tool calls. Each step leaves
// <build>/ui-e2e/agent-NN-step.png; no content-policy violation anywhere. A Read of a Word document
// in the same reply shows the document's kind as a badge in its line and its text unfolded.
//
// The chat's title request goes to the same provider: the front of provider_front.mjs answers it.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { By, click, find, HANG_MS, hook, openProgram, paths, road, shot, startDriver, startFakeService, startKeyring, type, waitFor } from "./harness.mjs";
import { addScriptedProvider, answerAsk, askOf, callElement, startScriptedProvider, storedChat, waitForCallState } from "./agent_calls.mjs";
import { chatItems, chooseInDialog, folder, restart, textOf } from "./steps.mjs";

const KEY = "ui-agent-road-key-1";
const MODEL = "agent-model";
const TITLE = "Правка заметок";

// The project (Latin letters in its path: the dialog is typed into with xdotool).
const project = path.join(folder, "proekt");
const notes = path.join(project, "notes.txt");
const notesBefore = "первая строка\nвторая строка\nтретья строка\n";
fs.rmSync(project, { recursive: true, force: true });
fs.mkdirSync(project, { recursive: true });
fs.writeFileSync(notes, notesBefore);
fs.writeFileSync(path.join(project, "Makefile"), "test:\n\t@echo tests passed\n");
// A Word document beside them, written by Debian's python3-docx.
const report = path.join(project, "report.docx");
const reportLines = ["Итоги квартала", "Выручка выросла на 12 процентов."];
execFileSync("/usr/bin/python3", ["-c", "import docx, sys\nd = docx.Document()\nfor line in sys.argv[2:]: d.add_paragraph(line)\nd.save(sys.argv[1])", report, ...reportLines]);
// A workbook made by openpyxl, and its cell B2 as openpyxl reads it.
const table = path.join(project, "table.xlsx");
const openpyxl = (code) => execFileSync("/usr/bin/python3", ["-c", `import openpyxl, sys\n${code}`, table], { encoding: "utf8" });
openpyxl('book = openpyxl.Workbook()\nsheet = book.active\nsheet.title = "Лист1"\nsheet["A2"] = "чай"\nsheet["B2"] = 3\nbook.save(sys.argv[1])');
const cellB2 = () => openpyxl('print(openpyxl.load_workbook(sys.argv[1]).active["B2"].value)').trim();

const calls = {
  read: { id: "ui_read", name: "Read", input: { file_path: notes } },
  report: { id: "ui_report", name: "Read", input: { file_path: report } },
  edit: { id: "ui_edit", name: "Edit", input: { file_path: notes, old_string: "вторая строка", new_string: "вторая строка, исправленная" } },
  readTable: { id: "ui_read_table", name: "Read", input: { file_path: table } },
  cells: { id: "ui_cells", name: "Edit", input: { file_path: table, cells: { B2: 5 } } },
  test: { id: "ui_test", name: "Bash", input: { command: "make test", description: "Запустить тесты" } },
  again: { id: "ui_test_again", name: "Bash", input: { command: "make test", description: "Запустить тесты ещё раз" } },
  count: { id: "ui_count", name: "Bash", input: { command: "wc -l notes.txt", description: "Посчитать строки" } },
  writeReport: { id: "ui_write_report", name: "Write", input: { file_path: report, content: "# Отчёт\n\nЗаметки **поправлены**.\n" } },
};
const order = [calls.read, calls.report, calls.edit, calls.readTable, calls.cells, calls.test, calls.again, calls.count, calls.writeReport];
const finalText = "Готово: заметки поправлены, тесты проходят.";
const replies = [
  { text: "Посмотрю заметки и отчёт.", calls: [calls.read, calls.report] },
  ...order.slice(2).map((call) => ({ calls: [call] })),
  { text: finalText, usage: { input: 1500, output: 30 } },
];

// --- what the steps look at ---

async function shownCalls(driver) {
  return Promise.all(
    (await driver.findElements(hook("tool-call"))).map(async (element) => ({
      id: await element.getAttribute("data-id"),
      tool: await element.getAttribute("data-tool"),
      state: await element.getAttribute("data-state"),
    })),
  );
}

async function expectReplyWithCalls(driver) {
  const expected = order.map((call) => `${call.id}:${call.name}:done`).join(",");
  await waitFor("the reply's calls, each done", async () => (await shownCalls(driver)).map((s) => `${s.id}:${s.tool}:${s.state}`).join(",") === expected);
  const message = (await driver.findElements(hook("message", '[data-role="assistant"]'))).at(-1);
  await waitFor("the reply done", async () => (await message.getAttribute("data-status")) === "done");
  const text = await textOf(message);
  if (!text.includes(finalText)) throw new Error(`the reply reads ${text}`);
  // The summary line of a call: its tool's name and the command, the description after them.
  const head = await textOf(await (await callElement(driver, calls.test.id)).findElement(By.css(".tool-call-head")));
  if (!head.includes("Команда make test") || !head.includes("Запустить тесты")) throw new Error(`the call's summary reads ${head}`);
}

// --- the steps ---

async function begin(c) {
  await startKeyring();
  await startScriptedProvider(c, "agent", { replies, key: KEY, models: [{ id: MODEL, display_name: "Агентная" }] }, TITLE);
  c.service = await startFakeService(folder);
  c.driverUrl = await startDriver({ VELMO_SITE_URL: c.service.site });
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}

async function addProvider(c) {
  await addScriptedProvider(c, "Фейковый агент", KEY, MODEL);
}

async function pickModel(c) {
  const { driver } = c;
  c.providerId = await (await find(driver, "provider-item")).getAttribute("data-id");
  await click(driver, "new-chat");
  await click(driver, "model-picker");
  await click(driver, "model-option", `[data-model="${c.providerId}:${MODEL}"]`);
  await waitFor("the picker to show the model", async () => (await textOf(await find(driver, "model-picker"))).includes("Агентная"));
}

async function pickFolder(c) {
  await chooseInDialog(() => click(c.driver, "project-folder"), project, `${c.step}-dialog`, { folder: true });
  await waitFor("the folder's name by the composer", async () => (await textOf(await find(c.driver, "project-folder"))).includes("proekt"));
}

async function agentOn({ driver }) {
  const agentSwitch = await find(driver, "agent-mode", "", HANG_MS, false);
  await agentSwitch.click();
  const mode = await find(driver, "agent-permission");
  if ((await mode.getAttribute("value")) !== "default") throw new Error(`the mode is ${await mode.getAttribute("value")}`);
}

// The task goes out; Read runs unasked, the Edit waits with its preview.
async function send({ driver }) {
  await type(driver, "composer", "Поправь вторую строку заметок и запусти тесты");
  await click(driver, "send");
  await waitForCallState(driver, calls.read.id, "done");
  const ask = await askOf(driver, calls.edit.id);
  const preview = await textOf(await ask.findElement(By.css(".ask-preview")));
  if (!preview.includes("+вторая строка, исправленная")) throw new Error(`the preview reads ${preview}`);
  if (fs.readFileSync(notes, "utf8") !== notesBefore) throw new Error("the file changed before the Edit was allowed");
}

// The Read of the Word document shows its kind in the call's line and, unfolded, its text.
async function documentBadge({ driver }) {
  await waitForCallState(driver, calls.report.id, "done");
  const call = await callElement(driver, calls.report.id);
  const badge = await call.findElement(hook("tool-document"));
  if ((await badge.getAttribute("data-kind")) !== "DOCX" || (await textOf(badge)) !== "DOCX") throw new Error(`the badge reads ${await textOf(badge)}`);
  await (await call.findElement(By.css(".tool-call-head"))).click();
  const result = await waitFor("the document's lines unfolded", async () => {
    const text = await textOf(await call.findElement(By.css(".tool-result")));
    return text.includes(reportLines[0]) && text;
  });
  if (!result.includes(reportLines[1])) throw new Error(`the result reads ${result}`);
  const [notesBadge] = await (await callElement(driver, calls.read.id)).findElements(hook("tool-document"));
  if (notesBadge) throw new Error("a text file's Read shows a document badge");
}

async function allowEdit({ driver }) {
  await answerAsk(driver, calls.edit.id, "ask-allow");
  await waitForCallState(driver, calls.edit.id, "done");
  await waitFor("the edited file on disk", () => fs.readFileSync(notes, "utf8").includes("вторая строка, исправленная"));
}

// The workbook is read unasked; the Edit of its cell asks with the cell and the texts' diff.
async function cellsAsked({ driver }) {
  await waitForCallState(driver, calls.readTable.id, "done");
  const ask = await askOf(driver, calls.cells.id);
  const rows = await ask.findElements(hook("tool-cells", " tr"));
  const shown = await Promise.all(
    rows.map(async (row) => `${await row.getAttribute("data-cell")}: ${(await Promise.all((await row.findElements(By.css("td"))).map(textOf))).join(" → ")}`),
  );
  if (shown.join(", ") !== "B2: B2 → 5") throw new Error(`the request shows the cells ${shown.join(", ")}`);
  const preview = await textOf(await ask.findElement(By.css(".ask-preview")));
  if (!preview.includes("+чай\t5")) throw new Error(`the preview reads ${preview}`);
  if (cellB2() !== "3") throw new Error("the workbook changed before the Edit was allowed");
}

async function allowCells({ driver }) {
  await answerAsk(driver, calls.cells.id, "ask-allow");
  await waitForCallState(driver, calls.cells.id, "done");
  const result = await textOf(await (await callElement(driver, calls.cells.id)).findElement(By.css(".tool-result")));
  if (!result.includes(`Изменён файл ${table}`)) throw new Error(`the Edit gave ${result}`);
  if (cellB2() !== "5") throw new Error(`openpyxl reads ${cellB2()} in B2`);
}

// "Always" for make test, which runs the project's code, allows that one command: the call runs,
// and the same command in the next step runs unasked. The screenshot shows the button's words.
async function bashAlways({ driver, step }) {
  const ask = await askOf(driver, calls.test.id);
  const always = await ask.findElement(hook("ask-always"));
  if ((await textOf(always)).trim() !== "Всегда разрешать ровно команду «make test»") throw new Error(`"always" reads ${await textOf(always)}`);
  await driver.executeScript("arguments[0].scrollIntoView({block: 'center'})", always);
  await shot(`${step}-always`);
  await answerAsk(driver, calls.test.id, "ask-always");
  await waitForCallState(driver, calls.test.id, "done");
  await waitForCallState(driver, calls.again.id, "done");
  const output = await textOf(await (await callElement(driver, calls.again.id)).findElement(hook("tool-output")));
  if (!output.includes("tests passed")) throw new Error(`the second make test gave ${output}`);
}

// The page is loaded again while the next request waits: the running reply is rebuilt, the
// request shows again, and answering it lets the turn go on to its end.
async function reloadWhileAsking(c) {
  const { driver } = c;
  await askOf(driver, calls.count.id);
  c.chatId = (await chatItems(driver))[0]?.id;
  if (!c.chatId) throw new Error("no chat in the list");
  await driver.navigate().refresh();
  await waitFor("the page again", async () => (await driver.executeScript("return document.readyState")) === "complete");
  await click(driver, "chat-item", `[data-id="${c.chatId}"]`);
  await askOf(driver, calls.count.id);
  await waitForCallState(driver, calls.edit.id, "done");
  await answerAsk(driver, calls.count.id, "ask-allow");
}

// The Word document, read earlier in the reply, is built again from the Markdown the model wrote;
// its call shows the document's badge; the reply then ends.
async function allowWrite({ driver }) {
  const before = fs.readFileSync(report);
  await answerAsk(driver, calls.writeReport.id, "ask-allow");
  await waitForCallState(driver, calls.writeReport.id, "done");
  await waitFor("the document rebuilt on disk", () => !fs.readFileSync(report).equals(before));
  const badge = await (await callElement(driver, calls.writeReport.id)).findElement(hook("tool-document"));
  if ((await badge.getAttribute("data-kind")) !== "DOCX") throw new Error(`the Write's badge reads ${await textOf(badge)}`);
  await expectReplyWithCalls(driver);
}

async function storedReply({ chatId }) {
  await waitFor("the finished reply and the rule in the chat file", () => {
    const text = storedChat(chatId);
    return text.includes('"status":"done"') && text.includes('"allow":["Bash(make test)"]') && text.includes(`"tool_use_id":"${calls.count.id}"`);
  });
}

// The undo's dialog: the edited notes to put back, the document apart as one it cannot undo.
async function undoDialog({ driver }) {
  await click(driver, "agent-undo");
  await find(driver, "undo-skipped");
  const skipped = await Promise.all((await driver.findElements(hook("undo-skipped"))).map((e) => e.getAttribute("data-path")));
  if (skipped.join(",") !== [table, report].join(",")) throw new Error(`the changes left are ${skipped.join(",")}`);
  const details = await textOf(await driver.findElement(By.css(".agent-undo .confirm-details")));
  if (!details.includes(notes) || !details.includes("документ Word") || !details.includes("книга Excel"))
    throw new Error(`the undo's dialog reads ${details}`);
}

async function undo({ driver }) {
  const document = fs.readFileSync(report);
  const workbook = fs.readFileSync(table);
  await click(driver, "agent-undo-confirm");
  await waitFor("the file as it was", () => fs.readFileSync(notes, "utf8") === notesBefore);
  const mark = await waitFor("the count of files put back", async () => {
    const marks = await Promise.all((await driver.findElements(By.css(".message-mark"))).map(textOf));
    return marks.find((text) => text.includes("Возвращено файлов"));
  });
  if (!mark.includes("1")) throw new Error(`the undo says ${mark}`);
  if (!fs.readFileSync(report).equals(document)) throw new Error("the undo changed the document");
  if (!fs.readFileSync(table).equals(workbook)) throw new Error("the undo changed the workbook");
}

async function callsAfterRestart(c) {
  const { driver } = c;
  await click(driver, "chat-item", `[data-id="${c.chatId}"]`);
  await waitFor("the chat's title", async () => (await textOf(await find(driver, "chat-title"))).includes(TITLE));
  await expectReplyWithCalls(driver);
}

const context = {};
try {
  await road("agent road", "agent-", [
    { name: "start", run: begin },
    { name: "add-provider", run: addProvider },
    { name: "pick-model", run: pickModel },
    { name: "pick-folder", run: pickFolder },
    { name: "agent-on", run: agentOn },
    { name: "send", run: send },
    { name: "document-badge", run: documentBadge },
    { name: "allow-edit", run: allowEdit },
    { name: "cells-asked", run: cellsAsked },
    { name: "allow-cells", run: allowCells },
    { name: "bash-always", run: bashAlways },
    { name: "reload-while-asking", run: reloadWhileAsking },
    { name: "allow-write", run: allowWrite },
    { name: "stored-reply", run: storedReply },
    { name: "undo-dialog", run: undoDialog },
    { name: "undo", run: undo },
    { name: "restart", run: restart },
    { name: "calls-after-restart", run: callsAfterRestart },
  ], context);
} finally {
  context.front?.closeAllConnections();
  context.front?.close();
}
