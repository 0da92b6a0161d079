// The road to a project folder on a server: a real sshd on 127.0.0.1 (tests/support/loopback_sshd)
// that the test client's configuration names "velmo-test", the program with that client first on
// its PATH and a ~/.ssh/config that lists the host. In "На сервере…" the target field suggests
// velmo-test; a folder that is not there gives the server's words; the test's project folder
// shows its resolved path and the system with the tools found; "Открыть" makes it the chat's
// folder, which the header then shows with the server; an agent turn runs Bash "pwd" there and
// shows that folder without the line the remote run uses to find its process group. Each step
// leaves <build>/ui-e2e/remote-NN-step.png; no content-policy violation anywhere.
import fs from "node:fs";
import path from "node:path";
import { click, find, HANG_MS, hook, openProgram, road, sshEnvironment, startDriver, startKeyring, startLoopbackSshd, type, waitFor } from "./harness.mjs";
import { addScriptedProvider, answerAsk, callElement, callState, startScriptedProvider, waitForCallDone } from "./agent_calls.mjs";
import { folder, textOf, waitForReplyStatus } from "./steps.mjs";

const KEY = "ui-remote-road-key-1";
const MODEL = "remote-model";
const HOST = "velmo-test";

// The project: a folder of the test's own, reached through the server (which is this machine).
fs.mkdirSync(path.join(folder, "remote-proj"), { recursive: true });
const project = fs.realpathSync(path.join(folder, "remote-proj"));
const pwd = { id: "ui_pwd", name: "Bash", input: { command: "pwd", description: "Показать рабочую папку" } };
const finalText = "Папка на сервере найдена.";
const replies = [{ calls: [pwd] }, { text: finalText }];

// The host list the dialog offers comes from ~/.ssh/config (the session's own HOME).
function writeSshConfig() {
  const dir = path.join(process.env.HOME, ".ssh");
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, "config"), `Host ${HOST}\n  ServerAliveInterval 30\nHost *.internal\n`);
}

async function begin(c) {
  writeSshConfig();
  await startKeyring();
  c.sshd = await startLoopbackSshd([HOST]);
  await startScriptedProvider(c, "remote", { replies, key: KEY, models: [{ id: MODEL, display_name: "Удалённая" }] }, "Папка на сервере");
  c.driverUrl = await startDriver(sshEnvironment(c.sshd));
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}

async function addProvider(c) {
  c.providerId = await addScriptedProvider(c, "Фейковый агент", KEY, MODEL);
}

async function pickModel({ driver, providerId }) {
  await click(driver, "new-chat");
  await click(driver, "model-picker");
  await click(driver, "model-option", `[data-model="${providerId}:${MODEL}"]`);
  await waitFor("the picker to show the model", async () => (await textOf(await find(driver, "model-picker"))).includes("Удалённая"));
}

// The dialog opens on SSH; typing part of the name suggests the host of ~/.ssh/config, and a
// pattern there ("*.internal") is no host to suggest.
async function suggestion({ driver }) {
  await click(driver, "remote-open");
  const ssh = await find(driver, "remote-kind", '[data-kind="ssh"]');
  if ((await ssh.getAttribute("aria-pressed")) !== "true") throw new Error("the dialog does not start on SSH");
  await type(driver, "remote-target", "velmo");
  const offered = await waitFor("the host suggested", async () => {
    const names = await Promise.all((await driver.findElements(hook("remote-suggestion"))).map((e) => e.getAttribute("data-name")));
    return names.length > 0 && names;
  });
  if (offered.join(",") !== HOST) throw new Error(`the dialog suggests ${offered.join(",")}`);
  await click(driver, "remote-suggestion", `[data-name="${HOST}"]`);
  await waitFor("the host in the field", async () => (await (await find(driver, "remote-target")).getAttribute("value")) === HOST);
  if ((await (await find(driver, "remote-path")).getAttribute("placeholder")) !== "~") throw new Error("the folder field has no ~ placeholder");
  if (await (await find(driver, "remote-use")).isEnabled()) throw new Error("Открыть is on before a check");
}

async function missingFolder({ driver }) {
  await type(driver, "remote-path", "/nope");
  await click(driver, "remote-check");
  const error = await find(driver, "remote-error");
  const text = (await textOf(error)).trim();
  if (text !== `сервер ${HOST}: нет папки /nope`) throw new Error(`the check says ${text}`);
  if (await (await find(driver, "remote-use")).isEnabled()) throw new Error("Открыть is on after a failed check");
}

async function projectFolder({ driver }) {
  await type(driver, "remote-path", project);
  // The failure of the other folder goes with the change.
  await waitFor("the old answer gone", async () => (await driver.findElements(hook("remote-error"))).length === 0);
  await click(driver, "remote-check");
  const probe = await find(driver, "remote-probe");
  const text = await textOf(probe);
  if (!text.startsWith(project)) throw new Error(`the probe reads ${text}`);
  if (!/Linux \S+( · git)?( · rg)?$/.test(text.slice(project.length))) throw new Error(`the summary reads ${text.slice(project.length)}`);
  await waitFor("Открыть to be on", async () => (await find(driver, "remote-use")).isEnabled());
}

// The chat keeps the checked address; the folder button and the header show it.
async function use({ driver }) {
  await click(driver, "remote-use");
  await waitFor("the dialog closed", async () => (await driver.findElements(hook("remote-dialog"))).length === 0);
  await waitFor("the folder's name by the composer", async () => (await textOf(await find(driver, "project-folder"))).includes("remote-proj"));
  const header = await find(driver, "chat-remote");
  const shown = await textOf(header);
  if (!shown.includes(`сервер ${HOST}`) || !shown.includes(project)) throw new Error(`the header reads ${shown}`);
  const address = await header.getAttribute("title");
  if (address !== `ssh://${HOST}${project}`) throw new Error(`the chat's folder is ${address}`);
}

// The agent's Bash runs in the remote folder: its output is that folder, nothing more.
async function agentPwd({ driver }) {
  await (await find(driver, "agent-mode", "", HANG_MS, false)).click();
  await type(driver, "composer", "Где ты работаешь?");
  await click(driver, "send");
  await waitFor("the Bash to ask or run", async () => (await callState(driver, pwd.id)) !== null);
  if ((await callState(driver, pwd.id)) === "asking") await answerAsk(driver, pwd.id, "ask-allow");
  await waitForCallDone(driver, pwd.id);
  const output = (await textOf(await (await callElement(driver, pwd.id)).findElement(hook("tool-output")))).trim();
  if (output !== project) throw new Error(`pwd printed ${JSON.stringify(output)}`);
  const message = await waitForReplyStatus(driver, "done");
  if (!(await textOf(message)).includes(finalText)) throw new Error(`the reply reads ${await textOf(message)}`);
}

const context = {};
try {
  await road("remote road", "remote-", [
    { name: "start", run: begin },
    { name: "add-provider", run: addProvider },
    { name: "pick-model", run: pickModel },
    { name: "suggestion", run: suggestion },
    { name: "missing-folder", run: missingFolder },
    { name: "project-folder", run: projectFolder },
    { name: "use", run: use },
    { name: "agent-pwd", run: agentPwd },
  ], context);
} finally {
  context.front?.closeAllConnections();
  context.front?.close();
}
