// The agent's control of the computer in the real web engine, on the session's own X server: the
// fake provider (tests/support/fake_provider) with a model that sees pictures; "Управление
// компьютером" switched on in the settings, where the status says the screen, the mouse and the
// keyboard are there; a turn takes a screenshot (allowed once), whose picture shows in its call
// and opens full size; then moves the mouse (allowed always): the X pointer stands where the
// screenshot's point maps to, and the chat keeps the rule; loaded again, the stored reply shows
// its pictures. Each step leaves
// <build>/ui-e2e/computer-NN-step.png; no content-policy violation anywhere.
import path from "node:path";
import { By, click, find, HANG_MS, hook, openProgram, paths, road, run, startDriver, startFakeService, startKeyring, type, waitFor } from "./harness.mjs";
import { addScriptedProvider, answerAsk, askOf, callElement, callState, startScriptedProvider, storedChat, waitForCallDone, waitForCallState } from "./agent_calls.mjs";
import { chatItems, textOf } from "./steps.mjs";

const KEY = "ui-computer-road-key-1";
const MODEL = "seeing-model";
const TITLE = "Мышь в углу";

const calls = {
  shot: { id: "ui_shot", name: "Computer", input: { action: "screenshot" } },
  move: { id: "ui_move", name: "Computer", input: { action: "mouse_move", coordinate: [10, 10] } },
};
const finalText = "Мышь в левом верхнем углу.";
const replies = [{ text: "Посмотрю на экран.", calls: [calls.shot] }, { calls: [calls.move] }, { text: finalText }];

// The session's screen is 1280 × 1024; the model gets it fitted into 1280 × 800, so 1000 × 800,
// and [10, 10] of that picture is the screen's (13, 13).
const PICTURE = { width: 1000, height: 800 };
const POINTER = { x: 13, y: 13 };

// --- what the steps look at ---

// A call's head and action, and the line its request shows.
async function expectCall(driver, call, line) {
  const element = await callElement(driver, call.id);
  const head = await textOf(await element.findElement(By.css(".tool-call-head")));
  if (!head.includes(line)) throw new Error(`the call ${call.id} reads ${head}`);
  const action = await element.getAttribute("data-action");
  if (action !== call.input.action) throw new Error(`the call ${call.id} has data-action ${action}`);
  const what = await textOf(await (await askOf(driver, call.id)).findElement(By.css(".ask-what")));
  if (what !== line) throw new Error(`the request of ${call.id} reads ${what}`);
}

// The pointer as xdotool reads it on the session's screen.
async function pointer() {
  const [, x, y] = (await run("xdotool", ["getmouselocation"])).match(/x:(\d+) y:(\d+)/);
  return { x: Number(x), y: Number(y) };
}

// --- the steps ---

async function begin(c) {
  await startKeyring();
  await startScriptedProvider(c, "computer", { replies, key: KEY, models: [{ id: MODEL, display_name: "Зрячая", capabilities: { vision: true } }] }, TITLE);
  c.service = await startFakeService(path.join(paths.session, "peers"));
  c.driverUrl = await startDriver({ VELMO_SITE_URL: c.service.site });
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}

async function addProvider(c) {
  c.providerId = await addScriptedProvider(c, "Фейковый зрячий", KEY, MODEL);
}

// The switch on: the status under it says everything is there.
async function computerOn({ driver }) {
  await click(driver, "settings-nav", '[data-part="general"]');
  const computer = await find(driver, "pref-computerUse", "", HANG_MS, false);
  if (await computer.isSelected()) throw new Error("computer use is on before the switch");
  if ((await driver.findElements(hook("computer-status"))).length) throw new Error("a status shows while the switch is off");
  await computer.click();
  const status = await find(driver, "computer-status", '[data-supported="true"]');
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", status);
  await waitFor("the status to say all is there", async () => (await textOf(status)) === "Экран, мышь и клавиатура доступны");
  await click(driver, "computer-recheck");
  if ((await textOf(await find(driver, "computer-status", '[data-supported="true"]'))) !== "Экран, мышь и клавиатура доступны") {
    throw new Error("the status changed on a recheck");
  }
}

async function pickModel(c) {
  const { driver } = c;
  await click(driver, "new-chat");
  await click(driver, "model-picker");
  await click(driver, "model-option", `[data-model="${c.providerId}:${MODEL}"]`);
  await waitFor("the picker to show the model", async () => (await textOf(await find(driver, "model-picker"))).includes("Зрячая"));
  await (await find(driver, "agent-mode", "", HANG_MS, false)).click();
  await find(driver, "agent-permission");
}

// The screenshot waits for its permission, reading as one.
async function send({ driver }) {
  await type(driver, "composer", "Поставь мышь в левый верхний угол");
  await click(driver, "send");
  await waitForCallState(driver, calls.shot.id, "asking");
  await expectCall(driver, calls.shot, "Снимок экрана");
}

// Allowed once: the call shows its picture, the screen as the model got it.
async function allowShot({ driver }) {
  await answerAsk(driver, calls.shot.id, "ask-allow");
  await waitForCallDone(driver, calls.shot.id);
  const picture = await (await callElement(driver, calls.shot.id)).findElement(hook("tool-picture"));
  const image = await picture.findElement(By.css("img"));
  const size = await waitFor("the picture to load", async () => {
    const loaded = await driver.executeScript("const i = arguments[0]; return i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null;", image);
    return loaded && { width: loaded[0], height: loaded[1] };
  });
  if (size.width !== PICTURE.width || size.height !== PICTURE.height) throw new Error(`the picture is ${size.width}×${size.height}`);
  const result = await textOf(await (await callElement(driver, calls.shot.id)).findElement(By.css(".tool-result")));
  if (!result.includes(`Снимок экрана ${PICTURE.width}×${PICTURE.height} приложен ниже`)) throw new Error(`the result reads ${result}`);
}

// Pressed, the picture opens over the window; a click closes it.
async function openPicture(c) {
  const { driver } = c;
  await (await (await callElement(driver, calls.shot.id)).findElement(hook("tool-picture"))).click();
  const viewer = await find(driver, "picture-viewer");
  const image = await viewer.findElement(By.css("img"));
  await waitFor("the full picture", () => driver.executeScript("return arguments[0].complete && arguments[0].naturalWidth > 0", image));
  c.viewer = viewer;
}

// The move waits, reading as one; "always" lets it run: the pointer stands at the mapped point.
async function moveAlways(c) {
  const { driver } = c;
  await c.viewer.click();
  await waitFor("the viewer to close", async () => (await driver.findElements(hook("picture-viewer"))).length === 0);
  await waitForCallState(driver, calls.move.id, "asking");
  await expectCall(driver, calls.move, "Мышь в точке 10, 10");
  const always = await (await askOf(driver, calls.move.id)).findElement(hook("ask-always"));
  if ((await textOf(always)).trim() !== "Всегда разрешать управление компьютером") throw new Error(`"always" reads ${await textOf(always)}`);
  await answerAsk(driver, calls.move.id, "ask-always");
  await waitForCallDone(driver, calls.move.id);
  const at = await pointer();
  if (at.x !== POINTER.x || at.y !== POINTER.y) throw new Error(`the pointer is at (${at.x}, ${at.y})`);
  const message = (await driver.findElements(hook("message", '[data-role="assistant"]'))).at(-1);
  await waitFor("the reply done", async () => (await message.getAttribute("data-status")) === "done");
  if (!(await textOf(message)).includes(finalText)) throw new Error(`the reply reads ${await textOf(message)}`);
  // Each result of the reply carries its picture.
  const pictures = await driver.findElements(hook("tool-picture"));
  if (pictures.length !== 2) throw new Error(`${pictures.length} pictures in the reply`);
}

async function storedRule(c) {
  c.chatId = (await chatItems(c.driver))[0]?.id;
  if (!c.chatId) throw new Error("no chat in the list");
  await waitFor("the rule and the finished reply in the chat file", () => {
    const text = storedChat(c.chatId);
    return text.includes('"status":"done"') && text.includes('"allow":["Computer"]') && text.includes('"name":"screen.jpg"');
  });
}

// The page loaded again shows the stored reply: its calls' lines and both pictures.
async function afterReload({ driver, chatId }) {
  await driver.navigate().refresh();
  await waitFor("the page again", async () => (await driver.executeScript("return document.readyState")) === "complete");
  await click(driver, "chat-item", `[data-id="${chatId}"]`);
  const widths = await waitFor("the stored reply's pictures", async () => {
    const images = await driver.findElements(By.css('[data-test="tool-picture"] img'));
    const loaded = await Promise.all(images.map((i) => driver.executeScript("return arguments[0].complete ? arguments[0].naturalWidth : 0", i)));
    return images.length === 2 && loaded.every((width) => width > 0) && loaded;
  });
  if (widths.some((width) => width !== PICTURE.width)) throw new Error(`the pictures are ${widths.join(", ")} wide`);
  const heads = await Promise.all((await driver.findElements(By.css('[data-test="tool-call"] .tool-call-summary'))).map(textOf));
  if (heads.join("|") !== "Снимок экрана|Мышь в точке 10, 10") throw new Error(`the calls read ${heads.join("|")}`);
}

const context = {};
try {
  await road("computer road", "computer-", [
    { name: "start", run: begin },
    { name: "add-provider", run: addProvider },
    { name: "computer-on", run: computerOn },
    { name: "pick-model", run: pickModel },
    { name: "send", run: send },
    { name: "allow-shot", run: allowShot },
    { name: "open-picture", run: openPicture },
    { name: "move-always", run: moveAlways },
    { name: "stored-rule", run: storedRule },
    { name: "after-reload", run: afterReload },
  ], context);
} finally {
  context.front?.closeAllConnections();
  context.front?.close();
}
