// The Extensions settings in the real web engine: the user's hooks.json (put into the data folder
// before the start) listed on the Hooks tab; a project folder picked in the GTK folder dialog,
// its hooks shown as not trusted, trusted after the confirmation that lists their commands.
// On the MCP tab server-everything (from <build>/node-peers) added through the form, connected
// with its tools, switched off and on, restarted; a chat whose folder declares a server shows the
// banner that leads to the tab, where the server is trusted and connects. On the Команды tab a
// command is created (a refused name first) and opened in the session's default application;
// in a chat with mock-llm's model "/рев" suggests it, it is picked and sent with an argument, and
// the chat stores (and the model gets) its template filled in. On the Плагины tab a fixture
// marketplace folder is typed and shown, one of its plugins installed (listed switched on with
// what it brings), switched off and removed after the confirmation. On the Импорт tab the
// session's home (the program's HOME) holds a skill of one tool and an MCP server of another:
// both are found and ticked, taken over, and then listed on the Навыки and MCP tabs.
// Each step leaves <build>/ui-e2e/ext-NN-step.png; no content-policy violation anywhere.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  By,
  chatRule,
  click,
  find,
  HANG_MS,
  hook,
  installApplication,
  Key,
  openProgram,
  paths,
  road,
  run,
  shot,
  startDriver,
  startFakeService,
  startKeyring,
  startMockLlm,
  type,
  waitFor,
} from "./harness.mjs";
import { models, roadRules } from "./replies.mjs";
import { addProvider, chooseInDialog, folder, lastAssistant, openSettings, pickModel, textOf } from "./steps.mjs";

const home = process.env.VELMO_HOME;

// The user's hooks: one for Bash calls, one when the agent stops (no matcher: every tool).
const userHooks = {
  hooks: {
    PreToolUse: [{ matcher: "Bash", hooks: [{ type: "command", command: "echo before-bash", timeout: 30 }] }],
    Stop: [{ hooks: [{ type: "command", command: "notify-send done" }] }],
  },
};
fs.mkdirSync(home, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(home, "hooks.json"), JSON.stringify(userHooks, null, 2));

// The project (Latin letters in its path: the dialog is typed into with xdotool) with hooks of
// its own, which run only once trusted. Its visible folder keeps the dialog from completing the
// typed path to ".velmo", its only other folder.
const project = path.join(folder, "extproekt");
const projectCommand = "make fmt";
fs.rmSync(project, { recursive: true, force: true });
fs.mkdirSync(path.join(project, ".velmo"), { recursive: true });
fs.mkdirSync(path.join(project, "src"));
fs.writeFileSync(
  path.join(project, ".velmo", "hooks.json"),
  JSON.stringify({ hooks: { PostToolUse: [{ matcher: "Edit|Write", hooks: [{ command: projectCommand }] }] } }),
);

// The MCP servers, run by node: server-everything added through the form, server-filesystem
// declared by a second project (its own folder as the one it serves).
const peer = (name) => path.join(paths.build, "node-peers/node_modules/@modelcontextprotocol", name, "dist/index.js");
const everything = peer("server-everything");
const filesystem = peer("server-filesystem");
const mcpProject = path.join(folder, "mcpproekt");
fs.rmSync(mcpProject, { recursive: true, force: true });
fs.mkdirSync(mcpProject, { recursive: true });
// Its environment (one value of its own, one taken from the user's) shows in the confirmation.
const mcpEnv = { NODE_NO_WARNINGS: "1", FILES_HOME: "${HOME}" };
fs.writeFileSync(path.join(mcpProject, ".mcp.json"), JSON.stringify({ mcpServers: { files: { command: process.execPath, args: [filesystem, mcpProject], env: mcpEnv } } }));

// The slash command the road creates, and what its starter template becomes with the argument.
const commandName = "ревью";
const commandFile = path.join(home, "commands", `${commandName}.md`);
const argument = "src/a.c";
const expanded = `Задача для агента. Аргументы команды: ${argument}`;
const commandAnswer = "Шаблон команды дошёл до модели.";
const lastText = (text) => `contains(to_string(body.messages[-1].content), '${text}')`;
const mockRules = [...roadRules(), chatRule(lastText(expanded), commandAnswer)];

// The session's default application for Markdown files and folders: opener.mjs, which records
// what the program opens.
function installOpener() {
  const exec = `${process.execPath} ${path.join(paths.here, "opener.mjs")} ${folder} %u`;
  installApplication("velmo-e2e-opener.desktop", "Test opener", exec, ["text/markdown", "text/plain", "inode/directory"]);
}

// The paths the program had opened (given as file addresses or as paths).
function openedFiles() {
  const file = path.join(folder, "opened-files.txt");
  const lines = fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
  return lines.map((line) => (line.startsWith("file:") ? fileURLToPath(line) : line));
}

// The user messages of every stored chat.
function storedQuestions() {
  const chats = path.join(home, "chats");
  const questions = [];
  for (const name of fs.existsSync(chats) ? fs.readdirSync(chats) : []) {
    if (!name.endsWith(".jsonl")) continue;
    for (const line of fs.readFileSync(path.join(chats, name), "utf8").split("\n")) {
      const record = line.trim() ? JSON.parse(line) : null;
      if (record?.role === "user") questions.push(record.content);
    }
  }
  return questions;
}

// --- what the steps look at ---

// The hook rows of one scope: [{event, text}].
async function hookRows(driver, scope) {
  const rows = await driver.findElements(hook("hook-row", `[data-scope="${scope}"]`));
  return Promise.all(rows.map(async (row) => ({ event: await row.getAttribute("data-event"), text: await textOf(row) })));
}

async function hooksState(driver) {
  const [element] = await driver.findElements(hook("hooks-state"));
  return element ? { state: await element.getAttribute("data-state"), text: await textOf(element) } : null;
}

const waitForState = (driver, state, text) =>
  waitFor(`the project's hooks to be ${state}`, async () => {
    const shown = await hooksState(driver);
    return shown && shown.state === state && shown.text.includes(text);
  });

function trustedHooks() {
  const file = path.join(home, "trusted-hooks.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
}

// --- the steps ---

async function begin(c) {
  await startKeyring();
  installOpener();
  c.mock = await startMockLlm();
  await c.mock.setRules(mockRules);
  c.service = await startFakeService(folder);
  c.driverUrl = await startDriver({ VELMO_SITE_URL: c.service.site });
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}

async function userHooksListed({ driver }) {
  await openSettings(driver, "extensions");
  await click(driver, "ext-tab", '[data-tab="hooks"]');
  const rows = await waitFor("the user's two hooks", async () => {
    const shown = await hookRows(driver, "user");
    return shown.length === 2 && shown;
  });
  const [bash, stop] = rows;
  if (bash.event !== "PreToolUse" || !bash.text.includes("echo before-bash") || !bash.text.includes("Bash") || !bash.text.includes("30 с"))
    throw new Error(`the first hook reads ${JSON.stringify(bash)}`);
  if (stop.event !== "Stop" || !stop.text.includes("notify-send done") || !stop.text.includes("все") || !stop.text.includes("60 с"))
    throw new Error(`the second hook reads ${JSON.stringify(stop)}`);
  if ((await driver.findElements(hook("hooks-error"))).length) throw new Error("an error shows beside valid hooks");
}

async function pickProject(c) {
  const { driver } = c;
  await chooseInDialog(() => click(driver, "ext-project-pick"), project, `${c.step}-dialog`, { folder: true });
  await waitFor("the project chosen", async () => (await (await find(driver, "ext-project")).getAttribute("value")) === project);
  await waitForState(driver, "untrusted", "не одобрены");
  const rows = await hookRows(driver, "project");
  if (rows.length !== 1 || rows[0].event !== "PostToolUse" || !rows[0].text.includes(projectCommand) || !rows[0].text.includes("Edit|Write"))
    throw new Error(`the project's hooks read ${JSON.stringify(rows)}`);
  if (project in trustedHooks()) throw new Error("the project was trusted before the user said so");
}

async function trustProject({ driver, step }) {
  await click(driver, "hooks-trust");
  // The confirmation names the command that will run.
  const confirm = await find(driver, "hooks-trust-confirm");
  const question = await textOf(await confirm.findElement(By.xpath("..")));
  if (!question.includes(projectCommand)) throw new Error(`the confirmation reads ${question}`);
  await shot(`${step}-confirm`);
  await confirm.click();
  await waitForState(driver, "trusted", "одобрены");
  await find(driver, "hooks-untrust");
  await waitFor("the trust in trusted-hooks.json", () => typeof trustedHooks()[project] === "string");
}

// The processes running `program` (the MCP servers the program started).
async function serverPids(program) {
  const lines = (await run("ps", ["-eo", "pid=,args="])).split("\n");
  // A stdio server runs under the program's keeper, whose command line names the server too.
  const server = (line) => line.includes(program) && line.trim().split(/\s+/)[1] !== "velmo-keeper";
  return lines.filter(server).map((line) => line.trim().split(/\s+/)[0]);
}

const serverRow = (driver, name) => find(driver, "mcp-server", `[data-name="${name}"]`);

// A server failing on the way ends the wait with its error (its row opened to show it).
async function waitForServer(driver, name, state, text) {
  let failed = null;
  const row = await waitFor(`the server ${name} to be ${state}`, async () => {
    const [found] = await driver.findElements(hook("mcp-server", `[data-name="${name}"]`));
    if (!found) return null;
    const now = await found.getAttribute("data-state");
    if (now === "error" && state !== "error") return (failed = found);
    return now === state && (await textOf(found)).includes(text) && found;
  });
  if (failed) {
    await (await failed.findElement(By.css(".mcp-server-main"))).click();
    throw new Error(`the server ${name} failed: ${await textOf(failed)}`);
  }
  return row;
}

function userMcp() {
  const file = path.join(home, "mcp.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
}

async function addServer({ driver, step }) {
  await click(driver, "ext-tab", '[data-tab="mcp"]');
  await click(driver, "mcp-add");
  await type(driver, "mcp-field", "everything", '[data-field="name"]');
  await type(driver, "mcp-field", process.execPath, '[data-field="command"]');
  await type(driver, "mcp-field", `${everything}${Key.ENTER}stdio`, '[data-field="args"]');
  await shot(`${step}-form`);
  await click(driver, "mcp-save");
  const stored = await waitFor("the server in mcp.json", () => userMcp().mcpServers?.everything);
  if (JSON.stringify(stored) !== JSON.stringify({ args: [everything, "stdio"], command: process.execPath }))
    throw new Error(`mcp.json holds ${JSON.stringify(userMcp())}`);
  const row = await waitForServer(driver, "everything", "connected", "подключён");
  if ((await row.getAttribute("data-source")) !== "user") throw new Error(`the server's source is ${await row.getAttribute("data-source")}`);
  await (await row.findElement(By.css(".mcp-server-main"))).click();
  await waitFor("echo among the server's tools", async () => (await textOf(await row.findElement(hook("mcp-tools")))).includes("echo"));
}

async function switchOff({ driver }) {
  const toggle = await (await serverRow(driver, "everything")).findElement(hook("mcp-toggle"));
  await toggle.click();
  await waitForServer(driver, "everything", "disabled", "выключен");
  if (userMcp().mcpServers.everything.disabled !== true) throw new Error(`mcp.json holds ${JSON.stringify(userMcp())}`);
  await waitFor("the server's process to end", async () => (await serverPids(everything)).length === 0);
}

async function onAndRestart({ driver }) {
  await (await (await serverRow(driver, "everything")).findElement(hook("mcp-toggle"))).click();
  await waitForServer(driver, "everything", "connected", "подключён");
  const [before] = await waitFor("the server's process", async () => {
    const pids = await serverPids(everything);
    return pids.length === 1 && pids;
  });
  await (await (await serverRow(driver, "everything")).findElement(hook("mcp-restart"))).click();
  await waitFor("a new process of the server, connected", async () => {
    const pids = await serverPids(everything);
    const [row] = await driver.findElements(hook("mcp-server", '[data-name="everything"]'));
    return pids.length === 1 && pids[0] !== before && row && (await row.getAttribute("data-state")) === "connected";
  });
}

// A new chat in the second project: the banner leads to the MCP tab on that folder, where the
// project's server is trusted after a confirmation naming what will start, and connects.
async function bannerToTrust(c) {
  const { driver } = c;
  await click(driver, "new-chat");
  await chooseInDialog(() => click(driver, "project-folder"), mcpProject, `${c.step}-dialog`, { folder: true });
  const banner = await find(driver, "project-trust-banner");
  if (!(await textOf(banner)).includes("MCP-серверы")) throw new Error(`the banner reads ${await textOf(banner)}`);
  await shot(`${c.step}-banner`);
  await (await banner.findElement(By.css("button"))).click();
  await waitFor("the MCP tab on the project", async () => (await (await find(driver, "ext-project")).getAttribute("value")) === mcpProject);
  await find(driver, "ext-tab", '[data-tab="mcp"][aria-selected="true"]');
  await waitForServer(driver, "files", "untrusted", "не одобрен");
  await click(driver, "mcp-trust");
  const confirm = await find(driver, "mcp-trust-confirm");
  const question = await textOf(await confirm.findElement(By.xpath("..")));
  if (!question.includes(`${process.execPath} ${filesystem} ${mcpProject}`)) throw new Error(`the confirmation reads ${question}`);
  for (const line of ["окружение: FILES_HOME=${HOME}", "окружение: NODE_NO_WARNINGS=•••", "из вашего окружения: HOME"]) {
    if (!question.includes(line)) throw new Error(`the confirmation lacks «${line}»: ${question}`);
  }
  await shot(`${c.step}-confirm`);
  await confirm.click();
  const row = await waitForServer(driver, "files", "connected", "подключён");
  if ((await row.getAttribute("data-source")) !== "project") throw new Error(`the server's source is ${await row.getAttribute("data-source")}`);
  await find(driver, "mcp-untrust");
}

// The Команды tab: the user's folder opened; a name with a slash refused under the field; the
// command created from its starter text, opened in the default application and listed as the
// user's.
async function createCommand({ driver, step }) {
  await openSettings(driver, "extensions");
  await click(driver, "ext-tab", '[data-tab="commands"]');
  await click(driver, "ext-open-dir");
  await waitFor("the commands folder opened", () => openedFiles().includes(path.join(home, "commands")));
  await click(driver, "ext-create", '[data-kind="command"]');
  await type(driver, "ext-create-name", `${commandName}/x`);
  await click(driver, "ext-create-save");
  const error = await find(driver, "ext-create-error");
  if ((await textOf(error)) !== "имя — буквы, цифры, «-» и «_», без пробелов") throw new Error(`the refusal reads ${await textOf(error)}`);
  await shot(`${step}-refused`);
  await type(driver, "ext-create-name", commandName);
  await click(driver, "ext-create-save");
  const row = await find(driver, "command-item", `[data-name="${commandName}"]`);
  if ((await row.getAttribute("data-scope")) !== "user") throw new Error(`the command's scope is ${await row.getAttribute("data-scope")}`);
  if (!(await textOf(row)).includes("<что передать>")) throw new Error(`the command's row reads ${await textOf(row)}`);
  if (!fs.readFileSync(commandFile, "utf8").includes("$ARGUMENTS")) throw new Error("the command file holds no starter template");
  await waitFor("the new command opened", () => openedFiles().includes(commandFile));
}

// mock-llm added as the user's provider, its model picked in a new chat (the model of new chats
// from then on).
async function provider(c) {
  await addProvider(c);
  await pickModel(c);
}

// A new chat with mock-llm's model: "/рев" suggests the command, a click picks it, the argument
// is typed after it and sent.
async function sendCommand({ driver, step }) {
  await click(driver, "new-chat");
  await waitFor("the chat's model", async () => (await textOf(await find(driver, "model-picker"))).includes(models[0]));
  await type(driver, "composer", "/рев");
  const item = await find(driver, "slash-item", `[data-name="${commandName}"][data-kind="command"]`);
  const menu = await find(driver, "slash-menu");
  if (!(await textOf(menu)).includes("<что передать>")) throw new Error(`the suggestions read ${await textOf(menu)}`);
  await shot(`${step}-menu`);
  await item.click();
  const field = await find(driver, "composer");
  await waitFor("the command in the field", async () => (await field.getAttribute("value")) === `/${commandName} `);
  if ((await driver.findElements(hook("slash-menu"))).length) throw new Error("the suggestions stay open after the pick");
  await field.sendKeys(argument);
  await click(driver, "send");
  await waitFor("the model's answer to the filled template", async () => {
    const message = await lastAssistant(driver);
    return message && (await textOf(message)).includes(commandAnswer);
  });
  const questions = storedQuestions();
  if (!questions.includes(expanded)) throw new Error(`the stored questions are ${JSON.stringify(questions)}`);
}

// --- plugins ---

// A marketplace folder: a catalogue of two plugins kept in its sub-folders. "review-kit" brings
// two commands, a skill, a hook and an MCP server; "notes" one command.
const market = path.join(folder, "market");
const pluginName = "review-kit";
function writeTree(root, files) {
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), typeof text === "string" ? text : JSON.stringify(text));
  }
}
fs.rmSync(market, { recursive: true, force: true });
writeTree(market, {
  ".claude-plugin/marketplace.json": {
    name: "e2e-market",
    plugins: [
      { name: pluginName, description: "Проверка кода", source: "./plugins/review-kit" },
      { name: "notes", description: "Заметки", source: "./plugins/notes" },
    ],
  },
  "plugins/review-kit/.claude-plugin/plugin.json": { name: pluginName, version: "1.2.0", description: "Проверка кода" },
  "plugins/review-kit/commands/review.md": "Проверь изменения.\n",
  "plugins/review-kit/commands/lint.md": "Запусти линтер.\n",
  "plugins/review-kit/skills/checks/SKILL.md": "---\nname: checks\ndescription: Проверки\n---\nПроверяй.\n",
  "plugins/review-kit/hooks/hooks.json": { hooks: { PreToolUse: [{ matcher: "Bash", hooks: [{ type: "command", command: "true" }] }] } },
  "plugins/review-kit/.mcp.json": { mcpServers: { "kit-lint": { command: "true" } } },
  "plugins/notes/.claude-plugin/plugin.json": { name: "notes" },
  "plugins/notes/commands/note.md": "Запиши заметку.\n",
});
const pluginContents = "2 команды · 1 навык · 1 хук · MCP: kit-lint";
const installedPlugin = path.join(home, "plugins", pluginName);
const offerPath = '[data-path="./plugins/review-kit"]';

function pluginsJson() {
  const file = path.join(home, "plugins.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
}

async function pluginItem(driver) {
  const [item] = await driver.findElements(hook("plugin-item", `[data-name="${pluginName}"]`));
  return item ?? null;
}

// What `probe` finds, or a failure with the text of a plugin error that shows first.
async function withoutPluginError(driver, what, probe) {
  return waitFor(what, async () => {
    const [error] = await driver.findElements(hook("plugin-error"));
    if (error) throw new Error(`the page shows ${await textOf(error)}`);
    return probe();
  });
}

// The marketplace typed into the install box and shown: both plugins offered, none installed.
async function previewMarket({ driver }) {
  await openSettings(driver, "extensions");
  await click(driver, "ext-tab", '[data-tab="plugins"]');
  if ((await driver.findElements(hook("ext-project"))).length) throw new Error("the project chooser shows on the plugins tab");
  await type(driver, "plugin-source", market);
  await click(driver, "plugin-preview");
  const offer = await withoutPluginError(driver, "the offers", async () => {
    const [first] = await driver.findElements(hook("plugin-offer", offerPath));
    return first && (await driver.findElements(hook("plugin-offer", '[data-path="./plugins/notes"]'))).length === 1 && first;
  });
  const text = await textOf(offer);
  for (const part of ["Проверка кода", "1.2.0", pluginContents]) {
    if (!text.includes(part)) throw new Error(`the offer lacks «${part}»: ${text}`);
  }
  if (text.includes("уже установлен")) throw new Error(`the offer reads ${text}`);
}

// One offer installed: listed switched on with what it brings, its offer marked installed.
async function installPlugin({ driver }) {
  const offer = await find(driver, "plugin-offer", offerPath);
  await (await offer.findElement(hook("plugin-install"))).click();
  const item = await withoutPluginError(driver, "the installed plugin", () => pluginItem(driver));
  if ((await item.getAttribute("data-enabled")) !== "true") throw new Error("the new plugin is switched off");
  const text = await textOf(item);
  if (!text.includes(pluginContents) || !text.includes("1.2.0")) throw new Error(`the plugin reads ${text}`);
  await waitFor("the offer marked installed", async () => (await textOf(offer)).includes("уже установлен"));
  if (!fs.existsSync(path.join(installedPlugin, "commands", "review.md"))) throw new Error(`${installedPlugin} holds no copy`);
  if ((await driver.findElements(hook("plugin-error"))).length) throw new Error("an error shows after the install");
}

async function switchPluginOff({ driver }) {
  await (await (await pluginItem(driver)).findElement(hook("plugin-toggle"))).click();
  await waitFor("the plugin switched off", async () => (await (await pluginItem(driver))?.getAttribute("data-enabled")) === "false");
  if (!pluginsJson().disabled?.includes(pluginName)) throw new Error(`plugins.json holds ${JSON.stringify(pluginsJson())}`);
}

async function removePlugin({ driver, step }) {
  await (await (await pluginItem(driver)).findElement(hook("plugin-remove"))).click();
  const confirm = await find(driver, "plugin-remove-confirm");
  const question = await textOf(await confirm.findElement(By.xpath("..")));
  if (!question.includes(pluginName)) throw new Error(`the confirmation reads ${question}`);
  await shot(`${step}-confirm`);
  await confirm.click();
  await waitFor("the plugin gone from the list", async () => !(await pluginItem(driver)));
  if (fs.existsSync(installedPlugin)) throw new Error(`${installedPlugin} is left`);
  if (pluginsJson().disabled?.includes(pluginName)) throw new Error(`plugins.json still holds ${JSON.stringify(pluginsJson())}`);
  if ((await textOf(await find(driver, "plugin-offer", offerPath))).includes("уже установлен")) throw new Error("the offer still reads installed");
}

// --- the import ---

// The program's home (the session's): a Claude Code skill and a Codex MCP server.
const userHome = process.env.HOME;
const importedSkill = "e2e-skill";
const importedServer = "codex-files";
const skillId = `skill:claude:${importedSkill}`;
const serverId = `mcp:codex:${importedServer}`;

function writeImportHome() {
  writeTree(userHome, {
    [`.claude/skills/${importedSkill}/SKILL.md`]: `---\nname: ${importedSkill}\ndescription: Навык из другого инструмента\n---\nДелай аккуратно.\n`,
    ".codex/config.toml": `[mcp_servers.${importedServer}]\ncommand = ${JSON.stringify(process.execPath)}\nargs = [${JSON.stringify(filesystem)}, ${JSON.stringify(folder)}]\n`,
  });
}

const importItem = (driver, id) => find(driver, "import-item", `[data-id="${id}"]`);
const ticked = async (item) => (await item.findElement(hook("import-pick"))).isSelected();

// Both findings listed under their tools and ticked; nothing else found in the home.
async function scanImport({ driver }) {
  writeImportHome();
  await click(driver, "ext-tab", '[data-tab="import"]');
  if ((await driver.findElements(hook("ext-project"))).length) throw new Error("the project chooser shows on the import tab");
  await click(driver, "import-scan");
  for (const [id, kind] of [[skillId, "skill"], [serverId, "mcp"]]) {
    const item = await importItem(driver, id);
    if ((await item.getAttribute("data-kind")) !== kind) throw new Error(`${id} is of kind ${await item.getAttribute("data-kind")}`);
    if (!(await ticked(item))) throw new Error(`${id} is not ticked`);
  }
  const apply = await find(driver, "import-apply");
  if ((await textOf(apply)) !== "Перенести выбранное (2)") throw new Error(`the button reads ${await textOf(apply)}`);
}

// «Перенесено» names both; the skill's folder and the server are in the data folder; read again,
// both show as present and are no longer ticked.
async function applyImport({ driver }) {
  await click(driver, "import-apply");
  const imported = await waitFor("the imported list", async () => {
    const [error] = await driver.findElements(hook("import-error"));
    if (error) throw new Error(`the page shows ${await textOf(error)}`);
    const [list] = await driver.findElements(hook("import-imported"));
    return list && textOf(list);
  });
  for (const label of [`навык «${importedSkill}» (Claude Code)`, `MCP-сервер «${importedServer}» (Codex)`]) {
    if (!imported.includes(label)) throw new Error(`«Перенесено» lacks ${label}: ${imported}`);
  }
  const [errors] = await driver.findElements(hook("import-errors"));
  if (errors) throw new Error(`errors: ${await textOf(errors)}`);
  if (!fs.existsSync(path.join(home, "skills", importedSkill, "SKILL.md"))) throw new Error("the skill was not copied");
  if (!userMcp().mcpServers?.[importedServer]) throw new Error(`mcp.json holds ${JSON.stringify(userMcp())}`);
  await waitFor("the items marked as present", async () => {
    for (const id of [skillId, serverId]) {
      const item = await importItem(driver, id);
      if (!(await textOf(item)).includes("уже есть") || (await ticked(item))) return false;
    }
    return true;
  });
}

async function importedListed({ driver }) {
  await click(driver, "ext-tab", '[data-tab="mcp"]');
  const row = await find(driver, "mcp-server", `[data-name="${importedServer}"]`);
  if ((await row.getAttribute("data-source")) !== "user") throw new Error(`the server's source is ${await row.getAttribute("data-source")}`);
  await click(driver, "ext-tab", '[data-tab="skills"]');
  await find(driver, "skill-item", `[data-name="${importedSkill}"][data-scope="user"]`);
}

await road(
  "extensions road",
  "ext-",
  [
    { name: "start", run: begin },
    { name: "user-hooks", run: userHooksListed },
    { name: "pick-project", run: pickProject },
    { name: "trust-hooks", run: trustProject },
    { name: "mcp-add", run: addServer },
    { name: "mcp-off", run: switchOff },
    { name: "mcp-on-restart", run: onAndRestart },
    { name: "banner-to-trust", run: bannerToTrust },
    { name: "provider", run: provider },
    { name: "create-command", run: createCommand },
    { name: "slash-command", run: sendCommand },
    { name: "plugin-preview", run: previewMarket },
    { name: "plugin-install", run: installPlugin },
    { name: "plugin-off", run: switchPluginOff },
    { name: "plugin-remove", run: removePlugin },
    { name: "import-scan", run: scanImport },
    { name: "import-apply", run: applyImport },
    { name: "import-listed", run: importedListed },
  ],
  {},
);
