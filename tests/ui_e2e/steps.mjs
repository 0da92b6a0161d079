// The first steps of every road of the interface tests: the peers, the program, a provider
// added through its settings page and a model picked in a new chat.
import fs from "node:fs";
import path from "node:path";
import {
  choose,
  click,
  find,
  HANG_MS,
  hook,
  installBrowser,
  openProgram,
  paths,
  run,
  shot,
  startDriver,
  startFakeService,
  startKeyring,
  startMockLlm,
  type,
  waitFor,
} from "./harness.mjs";
import * as replies from "./replies.mjs";

// The peers' folder: the browser's records, the files the steps attach.
export const folder = path.join(paths.session, "peers");
fs.mkdirSync(folder, { recursive: true });

export const lastAssistant = async (driver) => (await driver.findElements(hook("message", '[data-role="assistant"]'))).at(-1);

export async function waitForReplyStatus(driver, status, limitMs = HANG_MS) {
  return waitFor(`the last reply to be ${status}`, async () => {
    const message = await lastAssistant(driver);
    return message && (await message.getAttribute("data-status")) === status ? message : null;
  }, limitMs);
}

// The text an element holds, shown or not.
export const textOf = (element) => element.getAttribute("textContent");

// `rules` and `streaming` ({chunkSize, chunkIntervalMs}): mock-llm's answers and their pace.
export async function start(c, rules, streaming) {
  await startKeyring();
  c.mock = await startMockLlm();
  await c.mock.setRules(rules, streaming);
  c.service = await startFakeService(folder);
  c.browser = installBrowser(folder);
  c.driverUrl = await startDriver({ VELMO_SITE_URL: c.service.site });
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}

export async function addProvider({ driver, mock }) {
  await openSettings(driver, "providers");
  await click(driver, "provider-add");
  await type(driver, "provider-name", "Локальная модель");
  await choose(driver, "provider-format", "openai");
  await type(driver, "provider-base-url", `${mock.url}/v1`);
  // A wrong key first: the test shows the provider's refusal.
  await type(driver, "provider-key", "sk-wrong");
  await click(driver, "provider-test");
  await find(driver, "provider-error");
  await type(driver, "provider-key", replies.providerKey);
  await click(driver, "provider-test");
  for (const model of replies.models) await find(driver, "provider-model", `[data-model="${model}"]`, HANG_MS, false);
  const wanted = await find(driver, "provider-model", `[data-model="${replies.models[0]}"]`, HANG_MS, false);
  if (!(await wanted.isSelected())) await wanted.click();
  await click(driver, "provider-save");
  const item = await find(driver, "provider-item");
  if (!(await textOf(item)).includes("Локальная модель")) throw new Error(`the saved provider reads ${await textOf(item)}`);
}

export async function pickModel(c) {
  const { driver } = c;
  c.providerId = await (await find(driver, "provider-item")).getAttribute("data-id");
  c.model = `${c.providerId}:${replies.models[0]}`;
  await click(driver, "new-chat");
  await click(driver, "model-picker");
  await click(driver, "model-option", `[data-model="${c.model}"]`);
  await waitFor("the picker to show the model", async () => (await textOf(await find(driver, "model-picker"))).includes(replies.models[0]));
}

export async function openSettings(driver, part) {
  await click(driver, "open-settings");
  await click(driver, "settings-nav", `[data-part="${part}"]`);
}


export async function chatItems(driver) {
  const items = await driver.findElements(hook("chat-item"));
  return Promise.all(items.map(async (item) => ({ id: await item.getAttribute("data-id"), text: await textOf(item) })));
}

// The X window that has the input focus, and its name.
export async function activeWindow() {
  const id = (await run("xdotool", ["getactivewindow"])).trim();
  return { id, name: (await run("xdotool", ["getwindowname", id])).trim() };
}

// A GTK file or folder dialog that `open` brings up, given `chosen` as a person types a path
// into its location field; `screenshot` names the picture of the dialog with the path typed.
// A folder dialog opens on its recent files, where nothing can be chosen: it goes to the home
// folder first (Alt+Home), as a person would click it.
export async function chooseInDialog(open, chosen, screenshot, { folder = false } = {}) {
  const main = await activeWindow();
  await open();
  const dialog = await waitFor("the dialog", async () => {
    const window = await activeWindow();
    return window.id !== main.id && window;
  });
  // Keys go to the focused window (the dialog) as a person's would. Latin letters only: xdotool
  // types other scripts by remapping keys, which loses some under Xvfb.
  if (folder) await run("xdotool", ["key", "alt+Home"]);
  await run("xdotool", ["key", "ctrl+l"]);
  await run("xdotool", ["type", "--delay", "15", chosen]);
  await shot(screenshot);
  // The dialog checks the typed path before it takes Return: pressed again (in the dialog only)
  // until it closes.
  await waitFor("the dialog to take the path", async () => {
    if ((await activeWindow()).id !== dialog.id) return true;
    await run("xdotool", ["key", "Return"]);
    return false;
  }, HANG_MS, 500);
}

// The program ends as a person quits it (Ctrl+Q in the main window) and starts again.
export async function restart(c) {
  const window = (await run("xdotool", ["search", "--onlyvisible", "--name", "^Вельмо$"])).trim().split("\n")[0];
  await run("xdotool", ["windowactivate", "--sync", window]);
  await run("xdotool", ["key", "ctrl+q"]);
  await waitFor("the program to end", async () => !(await run("xdotool", ["search", "--name", "^Вельмо$"]).catch(() => "")).trim());
  await c.driver.quit().catch(() => {});
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}
