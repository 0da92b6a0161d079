// The agent's Browser tool in the real web engine: the fake provider with a model that sees
// pictures; Debian's chromium through the tests' wrapper as ".local/bin/google-chrome" in the
// session's HOME; a page served by the road on 127.0.0.1. A turn opens the page (the request
// names 127.0.0.1 and "always" allows all its pages), takes a page screenshot, whose picture
// shows in its call, and opens another page of the same host without a request; the chat keeps
// the rule "Browser(127.0.0.1)". A script in the page asks first, showing itself as code. Each step leaves <build>/ui-e2e/browser-NN-step.png; no
// content-policy violation anywhere.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { By, click, find, HANG_MS, openProgram, paths, road, startDriver, startFakeService, startKeyring, type, waitFor } from "./harness.mjs";
import { addScriptedProvider, answerAsk, askOf, callElement, callState, startScriptedProvider, storedChat, waitForCallDone, waitForCallState } from "./agent_calls.mjs";
import { chatItems, textOf } from "./steps.mjs";

const KEY = "ui-browser-road-key-1";
const MODEL = "seeing-model";
const TITLE = "Страница дороги";

// The page server's port is known only once it listens; the calls take it then.
const calls = {};
const finalText = "Страница открыта и показана.";

// Debian's chromium as the user's browser: as root it starts only without its sandbox, and no
// host name is resolved, so that nothing leaves 127.0.0.1.
function installChromium() {
  const bin = path.join(process.env.HOME, ".local/bin");
  fs.mkdirSync(bin, { recursive: true });
  const wrapper = path.join(bin, "google-chrome");
  fs.writeFileSync(wrapper, "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' \"$@\"\n");
  fs.chmodSync(wrapper, 0o755);
}

// Two pages on 127.0.0.1.
function startPages() {
  const server = http.createServer((request, response) => {
    const second = request.url === "/second";
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end(`<html><head><title>${second ? "Вторая" : "Первая"}</title></head><body style="background:#fde"><h1>${second ? "Вторая страница" : "Привет из дороги"}</h1><button>Дальше</button></body></html>`);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function expectHead(driver, call, line) {
  const element = await callElement(driver, call.id);
  const head = await textOf(await element.findElement(By.css(".tool-call-summary")));
  if (head !== line) throw new Error(`the call ${call.id} reads ${head}`);
  const action = await element.getAttribute("data-action");
  if (action !== call.input.action) throw new Error(`the call ${call.id} has data-action ${action}`);
}

// --- the steps ---

async function begin(c) {
  installChromium();
  c.pages = await startPages();
  const origin = `http://127.0.0.1:${c.pages.address().port}`;
  c.origin = origin;
  calls.open = { id: "ui_open", name: "Browser", input: { action: "open", url: `${origin}/` } };
  calls.shot = { id: "ui_page_shot", name: "Browser", input: { action: "screenshot" } };
  calls.second = { id: "ui_open_second", name: "Browser", input: { action: "open", url: `${origin}/second` } };
  calls.script = { id: "ui_script", name: "Browser", input: { action: "eval", script: "document.title + ' ' + location.pathname" } };
  const replies = [{ text: "Открою страницу.", calls: [calls.open] }, { calls: [calls.shot] }, { calls: [calls.second] }, { calls: [calls.script] }, { text: finalText }];
  await startKeyring();
  await startScriptedProvider(c, "browser", { replies, key: KEY, models: [{ id: MODEL, display_name: "Зрячая", capabilities: { vision: true } }] }, TITLE);
  c.service = await startFakeService(path.join(paths.session, "peers"));
  c.driverUrl = await startDriver({ VELMO_SITE_URL: c.service.site });
  c.driver = await openProgram(c.driverUrl);
  await find(c.driver, "new-chat", "", HANG_MS);
}

async function addProvider(c) {
  c.providerId = await addScriptedProvider(c, "Фейковый зрячий", KEY, MODEL);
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

// The open waits for its permission: the request names the host, "always" every page of it.
async function send(c) {
  const { driver } = c;
  await type(driver, "composer", "Открой мою страницу и покажи её");
  await click(driver, "send");
  await waitForCallState(driver, calls.open.id, "asking");
  await expectHead(driver, calls.open, `Открыть 127.0.0.1:${c.pages.address().port}/`);
  const ask = await askOf(driver, calls.open.id);
  const host = await textOf(await ask.findElement(By.css('[data-test="ask-host"]')));
  if (host !== "Открыть страницу на 127.0.0.1") throw new Error(`the request reads ${host}`);
  const always = await ask.findElement(By.css('[data-test="ask-always"]'));
  if ((await textOf(always)).trim() !== "Всегда разрешать все страницы 127.0.0.1") throw new Error(`"always" reads ${await textOf(always)}`);
  if ((await always.getAttribute("title")).includes("Browser(")) throw new Error(`"always" shows the rule ${await always.getAttribute("title")}`);
}

// Allowed always: the page's text sits folded under the call, in a monospace block.
async function openAlways({ driver, origin }) {
  await answerAsk(driver, calls.open.id, "ask-always");
  await waitForCallDone(driver, calls.open.id);
  const result = await (await callElement(driver, calls.open.id)).findElement(By.css(".tool-result"));
  const text = await result.getAttribute("textContent");
  if (!text.startsWith(`Страница: Первая\nАдрес: ${origin}/\n\nПривет из дороги`)) throw new Error(`the page reads ${text}`);
  if (!text.includes("[1] кнопка «Дальше»")) throw new Error(`the elements read ${text}`);
  if (await result.isDisplayed()) throw new Error("the page's text is not folded");
  const font = await driver.executeScript("return getComputedStyle(arguments[0]).fontFamily", result);
  if (!/mono/i.test(font)) throw new Error(`the page's text is set in ${font}`);
}

// The screenshot runs unasked; its call shows the page's picture.
async function pagePicture({ driver }) {
  await waitForCallDone(driver, calls.shot.id);
  await expectHead(driver, calls.shot, "Снимок страницы");
  const call = await callElement(driver, calls.shot.id);
  const image = await (await call.findElement(By.css('[data-test="tool-picture"]'))).findElement(By.css("img"));
  const size = await waitFor("the picture to load", async () => {
    const loaded = await driver.executeScript("const i = arguments[0]; return i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null;", image);
    return loaded && { width: loaded[0], height: loaded[1] };
  });
  const result = await (await call.findElement(By.css(".tool-result"))).getAttribute("textContent");
  if (!result.includes(`Снимок ${size.width}×${size.height} приложен ниже.`)) throw new Error(`the result reads ${result}`);
}

// The second page of the same host opens without a request (nobody would answer one).
async function secondUnasked(c) {
  const { driver } = c;
  await waitForCallDone(driver, calls.second.id);
  await expectHead(driver, calls.second, `Открыть 127.0.0.1:${c.pages.address().port}/second`);
}

// The script asks first and shows itself as code; allowed once, it runs in the second page. The
// chat keeps the host's rule alone.
async function scriptAsked(c) {
  const { driver } = c;
  await waitForCallState(driver, calls.script.id, "asking");
  await expectHead(driver, calls.script, "Скрипт");
  const ask = await askOf(driver, calls.script.id);
  const code = await ask.findElement(By.css('[data-test="ask-code"][data-kind="script"] code'));
  if ((await textOf(code)) !== calls.script.input.script) throw new Error(`the request shows ${await textOf(code)}`);
  const always = await ask.findElement(By.css('[data-test="ask-always"]'));
  if ((await textOf(always)).trim() !== "Всегда разрешать скрипты на страницах браузера") throw new Error(`"always" reads ${await textOf(always)}`);
  await answerAsk(driver, calls.script.id, "ask-allow");
  await waitForCallDone(driver, calls.script.id);
  const result = await (await callElement(driver, calls.script.id)).findElement(By.css(".tool-result"));
  if ((await result.getAttribute("textContent")) !== "Вторая /second") throw new Error(`the script gave ${await result.getAttribute("textContent")}`);
  const message = (await driver.findElements(By.css('[data-test="message"][data-role="assistant"]'))).at(-1);
  await waitFor("the reply done", async () => (await message.getAttribute("data-status")) === "done");
  if (!(await textOf(message)).includes(finalText)) throw new Error(`the reply reads ${await textOf(message)}`);
  c.chatId = (await chatItems(driver))[0]?.id;
  if (!c.chatId) throw new Error("no chat in the list");
  await waitFor("the rule and the page picture in the chat file", () => {
    const text = storedChat(c.chatId);
    return text.includes('"status":"done"') && text.includes('"allow":["Browser(127.0.0.1)"]') && text.includes('"name":"page.jpg"');
  });
}

const context = {};
try {
  await road("browser road", "browser-", [
    { name: "start", run: begin },
    { name: "add-provider", run: addProvider },
    { name: "pick-model", run: pickModel },
    { name: "send", run: send },
    { name: "open-always", run: openAlways },
    { name: "page-picture", run: pagePicture },
    { name: "second-unasked", run: secondUnasked },
    { name: "script-asked", run: scriptAsked },
  ], context);
} finally {
  context.front?.closeAllConnections();
  context.front?.close();
  context.pages?.closeAllConnections();
  context.pages?.close();
}
