// The errors of the daily road in the real web engine, each with the way out it offers: the
// provider form after a failed check (Save held back with the reason, the key shown on request,
// a question before saving no models), a provider that stays silent (the note beside the stop
// button, on the page's clock made controllable, never by waiting), a refused key and a provider
// that cannot be reached (each with the link that opens the provider's settings), a check of a
// silent model list cancelled (its request ends too), a 429 that says when to try again with the
// provider's words set apart, and the update check's status line. Each step leaves <build>/ui-e2e/errors-NN-step.png.
import http from "node:http";
import { By, choose, click, find, HANG_MS, hook, road, shot, type, waitFor } from "./harness.mjs";
import { openSettings, start, textOf, waitForReplyStatus } from "./steps.mjs";

const KEY = "sk-errors-0123456789abcdef";
const MODEL = "e2e-model";
const PROVIDER = "Строгий провайдер";
// Models the provider lists that cannot chat: the form leaves them out.
const NOT_FOR_CHAT = ["text-embedding-3-small", "whisper-1"];
const SILENT = "Ответь, когда сможешь";
const BUSY = "Ответь прямо сейчас";
const waitingNote = "Провайдер пока не ответил…";

// --- the provider: an OpenAI-compatible server on 127.0.0.1 that can refuse the key or stay silent ---

function stream(text) {
  const chunk = (delta, finish) => ({ id: "e", object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish }] });
  return [chunk({ role: "assistant", content: text }, null), chunk({}, "stop")].map((c) => `data: ${JSON.stringify(c)}\n\n`).join("") + "data: [DONE]\n\n";
}

function startProvider() {
  const state = { refuse: false, silentModels: false, checkEnded: false, busy: false };
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const body = Buffer.concat(chunks).toString();
      if (state.refuse || request.headers.authorization !== `Bearer ${KEY}`) {
        response.writeHead(401, { "content-type": "application/json" });
        response.end('{"error":{"message":"Invalid API key"}}');
      } else if (request.method === "GET" && request.url === "/v1/models" && state.silentModels) {
        // Never answers; the program's end of the request is noted.
        response.on("close", () => {
          state.checkEnded = true;
        });
      } else if (body.includes(BUSY)) {
        response.writeHead(429, { "content-type": "application/json", "retry-after": "30" });
        response.end('{"error":{"message":"Rate limit reached for requests"}}');
      } else if (request.method === "GET" && request.url === "/v1/models") {
        response.writeHead(200, { "content-type": "application/json" });
        response.end(JSON.stringify({ object: "list", data: [MODEL, ...NOT_FOR_CHAT].map((id) => ({ id, object: "model" })) }));
      } else if (body.includes("Название чата:")) {
        response.writeHead(200, { "content-type": "text/event-stream" });
        response.end(stream("Проверка ошибок"));
      } else if (body.includes(SILENT)) {
        // Never answers: the connection stays open until the server closes.
      } else {
        response.writeHead(200, { "content-type": "text/event-stream" });
        response.end(stream("Готово."));
      }
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        state,
        url: `http://127.0.0.1:${server.address().port}/v1`,
        // Closed for good: the port then refuses connections.
        close: () => {
          server.closeAllConnections();
          server.close();
        },
      }),
    ),
  );
}

// --- the page's clock ---

// Timers of 10 s and more wait for `advance` instead of the real clock (the shorter ones run as
// they are); `restore` gives the page its own functions back.
const holdLongTimers = `
  const real = { setTimeout: window.setTimeout, clearTimeout: window.clearTimeout };
  const held = new Map();
  let now = 0;
  let next = 1;
  window.setTimeout = function (fn, ms = 0, ...args) {
    if (!(ms >= 10000)) return real.setTimeout.call(window, fn, ms, ...args);
    const id = -next++;
    held.set(id, { at: now + ms, fn, args });
    return id;
  };
  window.clearTimeout = function (id) {
    if (held.has(id)) held.delete(id);
    else real.clearTimeout.call(window, id);
  };
  window.__e2eClock = {
    held: () => held.size,
    advance(ms) {
      now += ms;
      for (const [id, timer] of [...held]) {
        if (timer.at > now) continue;
        held.delete(id);
        timer.fn(...timer.args);
      }
    },
    restore() {
      window.setTimeout = real.setTimeout;
      window.clearTimeout = real.clearTimeout;
      delete window.__e2eClock;
    },
  };`;

// --- the steps ---

const formButtons = (driver) =>
  driver.executeScript(`return [...document.querySelectorAll(".provider-form button")].map((b) => b.textContent.trim());`);

async function failedCheck(c) {
  const { driver } = c;
  await openSettings(driver, "providers");
  await click(driver, "provider-add");
  await type(driver, "provider-name", PROVIDER);
  await choose(driver, "provider-format", "openai");
  await type(driver, "provider-base-url", c.provider.url);
  await type(driver, "provider-key", "sk-wrong-0123456789");
  await click(driver, "provider-test");
  const reason = await find(driver, "provider-error");
  await waitFor("the reason beside Save", async () => (await textOf(reason)).includes("ключ не подошёл (401). Ответ провайдера: «Invalid API key»"));
  if (await (await find(driver, "provider-save")).isEnabled()) throw new Error("Save is enabled after a failed check");
  const cancels = (await formButtons(driver)).filter((text) => text === "Отмена");
  if (cancels.length !== 1) throw new Error(`the form has ${cancels.length} «Отмена» buttons`);
  // The key, shown and hidden again on request.
  const key = await find(driver, "provider-key");
  await click(driver, "provider-key-toggle");
  await waitFor("the key shown", async () => (await key.getAttribute("type")) === "text");
  if ((await key.getAttribute("value")) !== "sk-wrong-0123456789") throw new Error("the shown key is not the typed one");
  await click(driver, "provider-key-toggle");
  await waitFor("the key hidden", async () => (await key.getAttribute("type")) === "password");
}

async function savedAfterQuestion(c) {
  const { driver } = c;
  await type(driver, "provider-key", KEY);
  // A new key is not what failed: Save waits no more for a check.
  await waitFor("the reason gone", async () => (await driver.findElements(hook("provider-error"))).length === 0);
  await click(driver, "provider-test");
  const model = await find(driver, "provider-model", `[data-model="${MODEL}"]`, HANG_MS, false);
  const listed = await driver.findElements(hook("provider-model"));
  if (listed.length !== 1) throw new Error(`the form lists ${listed.length} models, the ones not for chat included`);
  if (await model.isSelected()) await model.click();
  await click(driver, "provider-save");
  const question = await find(driver, "provider-save-question");
  if (!(await textOf(question)).includes("Не выбрано ни одной модели")) throw new Error(`the question reads ${await textOf(question)}`);
  await waitFor("Save asking", async () => (await textOf(await find(driver, "provider-save"))) === "Сохранить без моделей");
  await driver.executeScript("arguments[0].scrollIntoView()", question);
  await shot(`${c.step}-question`);
  // A model chosen: the question is gone and Save saves.
  await model.click();
  await waitFor("the question gone", async () => (await driver.findElements(hook("provider-save-question"))).length === 0);
  await click(driver, "provider-save");
  const item = await find(driver, "provider-item");
  c.providerId = await item.getAttribute("data-id");
  await click(driver, "new-chat");
  await click(driver, "model-picker");
  await click(driver, "model-option", `[data-model="${c.providerId}:${MODEL}"]`);
}

async function silentProvider({ driver, step }) {
  await driver.executeScript(holdLongTimers);
  try {
    await type(driver, "composer", SILENT);
    await click(driver, "send");
    await find(driver, "stop");
    await waitFor("the reply's wait on the page's clock", () => driver.executeScript("return window.__e2eClock.held() > 0"));
    if ((await driver.findElements(hook("reply-waiting"))).length) throw new Error("the note shows before the clock moved");
    await driver.executeScript("window.__e2eClock.advance(10000)");
    const note = await find(driver, "reply-waiting");
    if ((await textOf(note)) !== waitingNote) throw new Error(`the note reads ${await textOf(note)}`);
    // Beside the stop button.
    const [noteBox, stopBox] = await Promise.all([note.getRect(), (await find(driver, "stop")).getRect()]);
    if (Math.abs(noteBox.y + noteBox.height / 2 - (stopBox.y + stopBox.height / 2)) > stopBox.height / 2 || noteBox.x > stopBox.x) {
      throw new Error(`the note is not beside the stop button: ${JSON.stringify({ noteBox, stopBox })}`);
    }
    await shot(`${step}-waiting`);
    await click(driver, "stop");
    await waitForReplyStatus(driver, "stopped");
    if ((await driver.findElements(hook("reply-waiting"))).length) throw new Error("the note stays after the stop");
  } finally {
    await driver.executeScript("window.__e2eClock && window.__e2eClock.restore()");
  }
}

async function refusedKey(c) {
  const { driver, provider } = c;
  provider.state.refuse = true;
  await type(driver, "composer", "Продолжим?");
  await click(driver, "send");
  const message = await waitForReplyStatus(driver, "error");
  const error = await message.findElement(hook("reply-error"));
  // The provider's English words stand apart from the Russian sentence.
  if (!(await textOf(error)).startsWith("Провайдер ответил ошибкой 401: ключ не подошёл. Ответ провайдера: «Invalid API key"))
    throw new Error(`the error reads ${await textOf(error)}`);
  const link = await error.findElement(hook("error-way-out"));
  if ((await textOf(link)) !== "Открыть настройки провайдера") throw new Error(`the link reads ${await textOf(link)}`);
  await shot(`${c.step}-error`);
  await link.click();
  const name = await find(driver, "provider-name");
  await waitFor("the provider's own form", async () => (await name.getAttribute("value")) === PROVIDER);
  provider.state.refuse = false;
}

// A check of a list that never comes is cancelled: the form is free again and the request ended.
async function checkCancelled(c) {
  const { driver, provider } = c;
  provider.state.silentModels = true;
  await click(driver, "provider-test");
  await waitFor("the check running", async () => (await textOf(await find(driver, "provider-test"))) === "Проверка…");
  await shot(`${c.step}-checking`);
  await click(driver, "provider-test-cancel");
  await waitFor("the check button free again", async () => {
    const button = await find(driver, "provider-test");
    return (await textOf(button)) === "Проверить" && (await button.isEnabled());
  });
  await waitFor("the provider to see the request end", () => provider.state.checkEnded);
  if ((await driver.findElements(hook("provider-error"))).length) throw new Error("a cancelled check left an error");
  provider.state.silentModels = false;
}

// Too many requests: the reply's error says when to try again, the provider's words quoted apart.
async function tooManyRequests(c) {
  const { driver } = c;
  await click(driver, "chat-item");
  await find(driver, "composer");
  const replies = async () => driver.findElements(hook("message", '[data-role="assistant"]'));
  const earlier = (await replies()).length;
  await type(driver, "composer", BUSY);
  await click(driver, "send");
  await waitFor("the new reply", async () => (await replies()).length > earlier);
  const message = await waitForReplyStatus(driver, "error");
  const text = await textOf(await message.findElement(hook("reply-error")));
  const expected = "Провайдер ответил ошибкой 429: слишком много запросов или закончилась квота; повторите через 30 с. Ответ провайдера: «Rate limit reached for requests»";
  if (!text.startsWith(expected)) throw new Error(`the error reads ${text}`);
}

async function unreachable(c) {
  const { driver, provider } = c;
  // Back to the chat from the provider's form, as a person goes.
  await click(driver, "chat-item");
  await find(driver, "composer");
  provider.close();
  const replies = async () => driver.findElements(hook("message", '[data-role="assistant"]'));
  const earlier = (await replies()).length;
  await type(driver, "composer", "А теперь?");
  await click(driver, "send");
  // The program tries again a few times before it gives up.
  await waitFor("the new reply", async () => (await replies()).length > earlier);
  const message = await waitForReplyStatus(driver, "error");
  const error = await message.findElement(hook("reply-error"));
  const text = await textOf(error);
  if (!text.startsWith("Нет связи с 127.0.0.1:") || !text.includes("проверьте, что программа с моделями запущена")) throw new Error(`the error reads ${text}`);
  const link = await error.findElement(hook("error-way-out"));
  await shot(`${c.step}-error`);
  await link.click();
  const name = await find(driver, "provider-name");
  await waitFor("the provider's own form", async () => (await name.getAttribute("value")) === PROVIDER);
}

async function updateCheck({ driver }) {
  await click(driver, "settings-nav", '[data-part="about"]');
  const line = await find(driver, "update-status");
  if ((await textOf(line)) !== "Проверка ещё не проводилась") throw new Error(`the line reads ${await textOf(line)} before any check`);
  await click(driver, "update-check");
  const text = await waitFor("the check's outcome in the status line", async () => {
    const now = await textOf(await find(driver, "update-status"));
    return now !== "Проверка ещё не проводилась" && now;
  });
  // One line says it: a failure with its time, or the latest version with the time of the check.
  if (!/^(Не удалось проверить обновления в \d\d:\d\d: .+|У вас последняя версия \(проверено в \d\d:\d\d\))$/.test(text)) {
    throw new Error(`the status line reads ${text}`);
  }
  const notes = await driver.findElements(By.css(".about .settings-note"));
  if (notes.length) throw new Error(`a second note stands beside the status line: ${await Promise.all(notes.map(textOf))}`);
}

const context = {};
context.provider = await startProvider();
try {
  await road("errors road", "errors-", [
    { name: "start", run: (c) => start(c, [], {}) },
    { name: "provider-form-after-failed-check", run: failedCheck },
    { name: "provider-saved-after-question", run: savedAfterQuestion },
    { name: "silent-provider-note", run: silentProvider },
    { name: "refused-key-opens-settings", run: refusedKey },
    { name: "provider-check-cancelled", run: checkCancelled },
    { name: "too-many-requests", run: tooManyRequests },
    { name: "unreachable-opens-settings", run: unreachable },
    { name: "update-check-status", run: updateCheck },
  ], context);
} finally {
  context.provider.close();
}
