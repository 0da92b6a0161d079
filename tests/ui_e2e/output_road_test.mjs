// A command's output and a subagent's lines in the real web engine, against the fake provider
// (tests/support/fake_provider) behind the title front: the agent switched on in bypass mode, a
// command that prints about 2 MB and then a line every 0.2 s. While it runs its box shows the
// tail under the line saying how much was left out, and follows the newest lines unless the user
// scrolls up; stopped, the call keeps its output marked "остановлено", also after a reload. Then
// a subagent's call lines stay under its call when it ends and after a reload. Each step leaves
// <build>/ui-e2e/output-NN-step.png.
import fs from "node:fs";
import path from "node:path";
import { By, choose, click, find, HANG_MS, hook, openProgram, road, shot, startDriver, startFakeService, startKeyring, type, waitFor } from "./harness.mjs";
import { addScriptedProvider, callElement, startScriptedProvider, waitForCallState } from "./agent_calls.mjs";
import { chatItems, folder, lastAssistant, textOf } from "./steps.mjs";

const KEY = "ui-output-road-key-1";
const MODEL = "output-model";
const TITLE = "Длинный вывод";

const notes = path.join(folder, "notes.txt");
fs.writeFileSync(notes, "первая\nвторая\nтретья\n");

const calls = {
  print: {
    id: "ui_print",
    name: "Bash",
    input: { command: "seq 1 300000; echo ready; for i in $(seq 1 3000); do echo tick $i; sleep 0.2; done", description: "Напечатать много строк" },
  },
  helper: { id: "ui_helper", name: "Agent", input: { prompt: "Прочитай заметки", subagent_type: "Explore", description: "Прочитать заметки" } },
  subRead: { id: "ui_sub_read", name: "Read", input: { file_path: notes } },
};
const replies = [
  { text: "Запускаю.", calls: [calls.print] },
  { calls: [calls.helper] },
  { calls: [calls.subRead] },
  { text: "В заметках три строки." },
  { text: "Готово: помощник прочитал заметки." },
];

// --- what the steps look at ---

const outputOf = async (driver, id) => (await callElement(driver, id)).findElement(hook("tool-output"));

// The box's scroll: how far from its bottom it is, and its top.
const scrollOf = (driver, element) =>
  driver.executeScript("const e = arguments[0]; return { fromBottom: e.scrollHeight - e.scrollTop - e.clientHeight, top: e.scrollTop };", element);

// The last "tick N" the box shows.
async function lastTick(element) {
  const ticks = [...(await textOf(element)).matchAll(/tick (\d+)/g)];
  return ticks.length ? Number(ticks.at(-1)[1]) : 0;
}

async function ticksPast(element, count) {
  const from = await lastTick(element);
  await waitFor(`${count} more lines`, async () => (await lastTick(element)) >= from + count);
}

async function reopenChat(c) {
  await c.driver.navigate().refresh();
  await waitFor("the page again", async () => (await c.driver.executeScript("return document.readyState")) === "complete");
  await click(c.driver, "chat-item", `[data-id="${c.chatId}"]`);
}

// A stopped call: its mark, its output with the line of what was left out.
async function expectStopped(driver) {
  await waitForCallState(driver, calls.print.id, "stopped");
  const call = await callElement(driver, calls.print.id);
  const mark = await call.findElement(hook("tool-stopped"));
  if ((await textOf(mark)).trim() !== "остановлено") throw new Error(`the mark reads ${await textOf(mark)}`);
  const output = await outputOf(driver, calls.print.id);
  if (!(await output.isDisplayed())) throw new Error("the stopped call's output is folded away");
  const text = await textOf(output);
  if (!text.includes("ready\ntick 1\n")) throw new Error(`the stopped output ends ${text.slice(-200)}`);
  const skipped = await textOf(await output.findElement(hook("tool-output-skipped")));
  if (!/^… пропущено \d+(,\d)? (КБ|МБ) вывода\n$/.test(skipped)) throw new Error(`the left-out line reads ${skipped}`);
  if (text.includes("Не выполнено")) throw new Error("the words for the model are shown");
}

// --- the steps ---

async function begin(c) {
  await startKeyring();
  await startScriptedProvider(c, "output", { replies, key: KEY, models: [{ id: MODEL, display_name: "Выводная" }] }, TITLE);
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
  await waitFor("the picker to show the model", async () => (await textOf(await find(driver, "model-picker"))).includes("Выводная"));
}

async function agentBypass({ driver }) {
  await (await find(driver, "agent-mode", "", HANG_MS, false)).click();
  await choose(driver, "agent-permission", "bypass");
}

// The command runs: its box shows the tail, the line of what was left out above it, and keeps
// to its newest lines.
async function printing(c) {
  const { driver } = c;
  await type(driver, "composer", "Напечатай много строк");
  await click(driver, "send");
  await waitForCallState(driver, calls.print.id, "running");
  const output = await outputOf(driver, calls.print.id);
  await waitFor("the first ticks", async () => (await lastTick(output)) >= 3);
  const skipped = await textOf(await output.findElement(hook("tool-output-skipped")));
  if (!skipped.startsWith("… пропущено ")) throw new Error(`the left-out line reads ${skipped}`);
  const text = await textOf(output);
  if (text.length > 200100) throw new Error(`the page holds ${text.length} characters of output`);
  await ticksPast(output, 2);
  const { fromBottom } = await scrollOf(driver, output);
  if (fromBottom > 30) throw new Error(`the box is ${fromBottom} px above its newest line`);
  c.chatId = (await chatItems(driver))[0]?.id;
}

// Scrolled up by the user, the box stays where it is while lines come (its top, the line of what
// was left out, in <step>-top.png); back at the bottom, it follows again.
async function scrolledUp({ driver, step }) {
  const output = await outputOf(driver, calls.print.id);
  await driver.executeScript("arguments[0].scrollTop = 0", output);
  await ticksPast(output, 3);
  const up = await scrollOf(driver, output);
  if (up.top > 30) throw new Error(`the box moved to ${up.top} px while the user read its top`);
  await shot(`${step}-top`);
  await driver.executeScript("arguments[0].scrollTop = arguments[0].scrollHeight", output);
  await ticksPast(output, 3);
  const back = await scrollOf(driver, output);
  if (back.fromBottom > 30) throw new Error(`back at the bottom, the box stays ${back.fromBottom} px above its newest line`);
}

async function stop({ driver }) {
  await click(driver, "stop");
  await expectStopped(driver);
  const message = await lastAssistant(driver);
  await waitFor("the reply stopped", async () => (await message.getAttribute("data-status")) === "stopped");
}

async function stoppedAfterReload(c) {
  await reopenChat(c);
  await expectStopped(c.driver);
}

// A subagent's lines: under its call while it works and when it has ended, above its report.
async function helper({ driver }) {
  await type(driver, "composer", "Позови помощника");
  await click(driver, "send");
  await waitForCallState(driver, calls.helper.id, "done");
  await waitFor("the reply done", async () => (await (await lastAssistant(driver)).getAttribute("data-status")) === "done");
  const call = await callElement(driver, calls.helper.id);
  const output = await outputOf(driver, calls.helper.id);
  if (!(await output.isDisplayed())) await (await call.findElement(By.css(".tool-call-head"))).click();
  const lines = await textOf(output);
  if (!lines.includes(`→ Read ${notes}`)) throw new Error(`the subagent's lines read ${lines}`);
  const report = await textOf(await call.findElement(By.css(".tool-result")));
  if (!report.includes("В заметках три строки.")) throw new Error(`the report reads ${report}`);
}

async function helperAfterReload(c) {
  await reopenChat(c);
  const { driver } = c;
  await waitForCallState(driver, calls.helper.id, "done");
  const call = await callElement(driver, calls.helper.id);
  await (await call.findElement(By.css(".tool-call-head"))).click();
  const output = await outputOf(driver, calls.helper.id);
  await waitFor("the lines unfolded", () => output.isDisplayed());
  const lines = await textOf(output);
  if (!lines.includes(`→ Read ${notes}`)) throw new Error(`after a reload the subagent's lines read ${lines}`);
  await expectStopped(driver);
}

const context = {};
try {
  await road("output road", "output-", [
    { name: "start", run: begin },
    { name: "add-provider", run: addProvider },
    { name: "pick-model", run: pickModel },
    { name: "agent-bypass", run: agentBypass },
    { name: "printing", run: printing },
    { name: "scrolled-up", run: scrolledUp },
    { name: "stop", run: stop },
    { name: "stopped-after-reload", run: stoppedAfterReload },
    { name: "helper", run: helper },
    { name: "helper-after-reload", run: helperAfterReload },
  ], context);
} finally {
  context.front?.closeAllConnections();
  context.front?.close();
}
