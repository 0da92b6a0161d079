// The Extensions settings in the real web engine: the user's hooks.json (put into the data folder
// before the start) listed on the Hooks tab; a project folder picked in the GTK folder dialog,
// its hooks shown as not trusted, trusted after the confirmation that lists their commands.
// Each step leaves <build>/ui-e2e/ext-NN-step.png; no content-policy violation anywhere.
import fs from "node:fs";
import path from "node:path";
import { By, click, find, HANG_MS, hook, openProgram, road, shot, startDriver, startFakeService, startKeyring, waitFor } from "./harness.mjs";
import { chooseInDialog, folder, openSettings, textOf } from "./steps.mjs";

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

await road(
  "extensions road",
  "ext-",
  [
    { name: "start", run: begin },
    { name: "user-hooks", run: userHooksListed },
    { name: "pick-project", run: pickProject },
    { name: "trust-hooks", run: trustProject },
  ],
  {},
);
