// The daily road of a new user in the real web engine: a provider added against mock-llm, a model
// picked, a reply streamed with reasoning, a formula and code, another stopped mid-stream, files
// attached through the file chooser and by paste, the title, the search, the theme and a
// preference, the sign-in, a question from the quick window, and after a restart all of it found
// again. Each step leaves <build>/ui-e2e/NN-step.png; no content-policy violation anywhere.
import fs from "node:fs";
import path from "node:path";
import { By, choose, click, find, HANG_MS, hook, Key, road, run, runBytes, shot, texts, type, waitFor } from "./harness.mjs";
import * as replies from "./replies.mjs";
import {
  addProvider,
  chatItems,
  chooseInDialog,
  folder,
  lastAssistant,
  openSettings,
  pickModel,
  restart,
  start,
  textOf,
  waitForReplyStatus,
} from "./steps.mjs";

// --- what the steps look at ---

// The chat's stored messages (the chat file's lines after the first), as the program keeps them.
function storedChatText(id) {
  const file = path.join(process.env.VELMO_HOME, "chats", `${id}.jsonl`);
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
}

async function openChatWithTitle(driver, title) {
  const item = await waitFor(`the chat «${title}» in the list`, async () => (await chatItems(driver)).find((chat) => chat.text.includes(title)));
  await click(driver, "chat-item", `[data-id="${item.id}"]`);
  await waitFor("the chat to open", async () => textOf(await find(driver, "chat-title")).then((text) => text.includes(title)));
  return item.id;
}

// --- the steps ---

async function sendAndStream({ driver }) {
  await type(driver, "composer", replies.question);
  await click(driver, "send");
  // While it streams: the stop button, and the text growing.
  await find(driver, "stop");
  const lengths = new Set();
  await waitFor("the reply to grow while it streams", async () => {
    const message = await lastAssistant(driver);
    const [markdown] = message ? await message.findElements(hook("markdown")) : [];
    if (markdown && (await message.getAttribute("data-status")) === "streaming") lengths.add((await textOf(markdown)).length);
    return lengths.size >= 3;
  }, HANG_MS, 20);
  const message = await waitForReplyStatus(driver, "done");
  const markdown = await message.findElement(hook("markdown"));
  const code = await markdown.findElement(By.css("pre code"));
  if (!(await textOf(code)).includes("def roots(a, b, c):")) throw new Error(`the code block reads ${await textOf(code)}`);
  await markdown.findElement(By.css(".katex"));
  if ((await textOf(markdown)).includes("<think>")) throw new Error("the reasoning shows in the reply's text");
  const reasoning = await message.findElement(hook("reasoning"));
  if (!(await textOf(reasoning)).includes("через дискриминант")) throw new Error(`the reasoning reads ${await textOf(reasoning)}`);
  // Unfolded, as a person opens it to read it.
  await reasoning.findElement(By.css("button")).click();
  await waitFor("the reasoning to show", async () => (await reasoning.getText()).includes("через дискриминант"));
}

async function titleAppears(c) {
  const title = await waitFor("the chat's title", async () => {
    const text = await textOf(await find(c.driver, "chat-title"));
    return text.includes(replies.title) && text;
  }, 15000);
  c.chatId = (await chatItems(c.driver)).find((chat) => chat.text.includes(replies.title))?.id;
  if (!c.chatId) throw new Error(`no chat titled «${title}» in the list`);
}

async function stopMidStream({ driver, chatId }) {
  const earlier = (await driver.findElements(hook("message", '[data-role="assistant"]'))).length;
  await type(driver, "composer", replies.longQuestion);
  await click(driver, "send");
  await waitFor("a part of the long reply", async () => {
    const message = (await driver.findElements(hook("message", '[data-role="assistant"]')))[earlier];
    const [markdown] = message ? await message.findElements(hook("markdown")) : [];
    return markdown && (await textOf(markdown)).length > 150;
  }, HANG_MS, 20);
  await click(driver, "stop");
  const message = await waitForReplyStatus(driver, "stopped");
  const shown = (await textOf(await message.findElement(hook("markdown")))).trim();
  if (shown.length >= replies.longAnswer.trim().length) throw new Error("the whole reply came in spite of the stop");
  // Stored as stopped, with the text shown so far.
  await waitFor("the stopped reply in the chat file", () => {
    const lines = storedChatText(chatId).trim().split("\n");
    const last = lines.at(-1) || "";
    return last.includes('"stopped"') && last.includes("Смотритель маяка");
  });
}

// The GTK file chooser of pick_files: the path typed into its location field.
async function attachThroughChooser(c) {
  const { driver } = c;
  // Latin letters: xdotool types other scripts by remapping keys, which loses some under Xvfb.
  c.notes = path.join(folder, "zametki.txt");
  fs.writeFileSync(c.notes, "Список дел: купить хлеб, позвонить маме.\n");
  await click(driver, "new-chat");
  await chooseInDialog(() => click(driver, "attach"), c.notes, `${c.step}-chooser`);
  await waitFor("the picked file in the composer", async () => (await texts(driver, "attachment")).some((text) => text.includes("zametki.txt")));
}

// A picture pasted into the field, as the clipboard gives it to the page.
async function attachByPaste({ driver }) {
  const field = await find(driver, "composer");
  await driver.executeScript(
    `const [field, base64] = arguments;
     const bytes = Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0));
     const data = new DataTransfer();
     data.items.add(new File([bytes], "картинка.png", { type: "image/png" }));
     field.focus();
     field.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));`,
    field,
    (await runBytes("convert", ["-size", "48x32", "gradient:#3050d0-#70d0a0", "png:-"])).toString("base64"),
  );
  await waitFor("two files in the composer", async () => (await driver.findElements(hook("attachment"))).length === 2);
  await waitFor("the picture shown", () => driver.executeScript(
    `const image = document.querySelector('[data-test="attachment"] img');
     return !!image && image.complete && image.naturalWidth === 48;`));
  await type(driver, "composer", replies.filesQuestion);
  await click(driver, "send");
  const reply = await waitForReplyStatus(driver, "done");
  if (!(await textOf(reply)).includes(replies.filesAnswer)) throw new Error(`the reply reads ${await textOf(reply)}`);
  const user = (await driver.findElements(hook("message", '[data-role="user"]'))).at(-1);
  const shown = await user.findElements(hook("attachment"));
  if (shown.length !== 2) throw new Error(`the sent message shows ${shown.length} files`);
  await waitFor("the sent picture shown", () => driver.executeScript(
    `const image = arguments[0].querySelector('[data-test="attachment"] img');
     return !!image && image.complete && image.naturalWidth === 48;`, user));
}

async function search({ driver, chatId, step }) {
  await waitFor("two chats in the list", async () => (await chatItems(driver)).length >= 2);
  await type(driver, "chat-search", "дискриминант");
  await waitFor("only the chat with the word", async () => {
    const found = await chatItems(driver);
    return found.length === 1 && found[0].id === chatId;
  });
  await shot(`${step}-found`);
  await type(driver, "chat-search", "");
  await waitFor("every chat again", async () => (await chatItems(driver)).length >= 2);
}

async function themeAndPreference(c) {
  const { driver } = c;
  await openSettings(driver, "general");
  await choose(driver, "pref-theme", "dark");
  await waitFor("the dark theme", async () => (await driver.executeScript("return document.documentElement.dataset.theme")) === "dark");
  const wrap = await find(driver, "pref-codeWrap", "", HANG_MS, false);
  c.codeWrap = !(await wrap.isSelected());
  await wrap.click();
  await waitFor("the preference stored", () => {
    const file = path.join(process.env.VELMO_HOME, "settings.json");
    const stored = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
    return stored.theme === "dark" && stored.codeWrap === c.codeWrap;
  });
}

async function signIn({ driver, browser }) {
  await click(driver, "sign-in");
  const account = await find(driver, "account", "", HANG_MS);
  await waitFor("the user's name", async () => (await textOf(account)).includes("Анна"));
  if (!browser.opened().some((address) => address.endsWith("/signin-page"))) {
    throw new Error(`the browser opened ${JSON.stringify(browser.opened())}`);
  }
}

// Alt+Space (the global shortcut) opens the quick window; Enter there asks in a new chat of the
// main window.
async function askFromQuickWindow(c) {
  const { driver } = c;
  const main = await driver.getWindowHandle();
  const before = await driver.getAllWindowHandles();
  await run("xdotool", ["key", "alt+space"]);
  const quick = await waitFor("the quick window", async () => (await driver.getAllWindowHandles()).find((handle) => !before.includes(handle)));
  await driver.switchTo().window(quick);
  await type(driver, "quick-input", replies.quickQuestion);
  await shot(`${c.step}-quick-window`);
  await (await find(driver, "quick-input")).sendKeys(Key.ENTER);
  await driver.switchTo().window(main);
  await waitFor("the question in the main window", async () =>
    (await texts(driver, "message", '[data-role="user"]')).some((text) => text.includes(replies.quickQuestion)),
  15000);
  await waitFor("the answer", async () => (await textOf(await waitForReplyStatus(driver, "done"))).includes("4"));
  // The title comes after the answer; the restart that follows must not race it.
  await waitFor("the quick chat's title in the list", async () =>
    (await chatItems(driver)).some((chat) => chat.text.includes("Простой пример на сложение")),
  15000);
}

async function everythingFoundAgain(c) {
  const { driver } = c;
  const titles = (await chatItems(driver)).map((chat) => chat.text).join("\n");
  for (const title of [replies.title, "Вопрос о файлах", "Простой пример на сложение"]) {
    if (!titles.includes(title)) throw new Error(`«${title}» is missing from the list:\n${titles}`);
  }
  await openChatWithTitle(driver, replies.title);
  const statuses = await Promise.all(
    (await driver.findElements(hook("message", '[data-role="assistant"]'))).map((message) => message.getAttribute("data-status")),
  );
  if (statuses.join() !== "done,stopped") throw new Error(`the replies are ${statuses}`);
  await find(driver, "markdown", " .katex");
  if ((await driver.executeScript("return document.documentElement.dataset.theme")) !== "dark") throw new Error("the theme is not dark");
  await waitFor("the account", async () => (await textOf(await find(driver, "account"))).includes("Анна"));
  await openSettings(driver, "providers");
  await find(driver, "provider-item", `[data-id="${c.providerId}"]`);
  await click(driver, "settings-nav", '[data-part="general"]');
  if ((await (await find(driver, "pref-theme")).getAttribute("value")) !== "dark") throw new Error("the theme's select is not dark");
  if ((await (await find(driver, "pref-codeWrap", "", HANG_MS, false)).isSelected()) !== c.codeWrap) throw new Error("the code wrapping preference is lost");
}

// Replies stream slowly enough (a piece every 100 ms) that a loaded machine's WebDriver round
// trips still see them grow, and the long one is still streaming when the stop comes.
await road("daily road", "", [
  { name: "start", run: (c) => start(c, replies.roadRules(), { chunkSize: 20, chunkIntervalMs: 100 }) },
  { name: "add-provider", run: addProvider },
  { name: "pick-model", run: pickModel },
  { name: "send-and-stream", run: sendAndStream },
  { name: "title", run: titleAppears },
  { name: "stop-mid-stream", run: stopMidStream },
  { name: "attach-through-chooser", run: attachThroughChooser },
  { name: "attach-by-paste", run: attachByPaste },
  { name: "search", run: search },
  { name: "theme-and-preference", run: themeAndPreference },
  { name: "sign-in", run: signIn },
  { name: "quick-window", run: askFromQuickWindow },
  { name: "restart", run: restart },
  { name: "everything-found-again", run: everythingFoundAgain },
], {});
