// The keyboard and the context menu in the real web engine: a right press on a reply opens the
// pages' own Russian menu (never the engine's with its reload), which copies code, pastes into
// the composer and opens a link through the opener; Ctrl+F finds a word in the open chat; Esc
// stops a streaming reply and closes the settings; the model list and the chat menu move with
// the arrow keys; the settings show Linux key names and record a combination pressed in a
// shortcut field. Each step leaves <build>/ui-e2e/keys-NN-step.png.
import fs from "node:fs";
import path from "node:path";
import { By, chatRule, click, find, hook, Key, modelsRule, road, run, shot, texts, type, waitFor } from "./harness.mjs";
import * as replies from "./replies.mjs";
import { addProvider, lastAssistant, openSettings, pickModel, start, textOf, waitForReplyStatus } from "./steps.mjs";

const word = "светлячок";
const link = "https://example.org/svetlyachki";
const firstQuestion = "Расскажи про ночных насекомых";
const firstAnswer = [
  `Ночью светит ${word}. Подробнее: [статья о насекомых](${link}).\n\n`,
  "```js\nconst light = glow(1);\n```\n\n",
  "Больше ничего.",
].join("");
const secondQuestion = "А днём?";
const secondAnswer = `Днём ${word} спит под листом.`;

function rules() {
  const lastText = (text) => `contains(to_string(body.messages[-1].content), '${text}')`;
  return [
    { path: "^/v1/models$", method: "GET", response: { status: 401, content: '{"error":{"message":"Invalid API key"}}' } },
    { ...modelsRule(replies.models), match: `headers.authorization == 'Bearer ${replies.providerKey}'` },
    chatRule("@", "Не знаю."),
    chatRule(lastText("насекомых"), firstAnswer),
    chatRule(lastText("днём"), secondAnswer),
    chatRule(lastText("маяк"), replies.longAnswer),
    chatRule(lastText("Название чата:"), "Про насекомых"),
  ];
}

function storedSettings() {
  const file = path.join(process.env.VELMO_HOME, "settings.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
}

// Keys as a person presses them, into the main window (through the window's own key handling
// and menus, not straight into the page).
async function pressKeys(keys) {
  const window = (await run("xdotool", ["search", "--onlyvisible", "--name", "^Вельмо$"])).trim().split("\n")[0];
  await run("xdotool", ["windowactivate", "--sync", window]);
  await run("xdotool", ["key", "--clearmodifiers", keys]);
}

const activeText = (driver) => driver.executeScript("return document.activeElement ? document.activeElement.textContent : null");

async function ask({ driver }, question) {
  await type(driver, "composer", question);
  await click(driver, "send");
  return waitForReplyStatus(driver, "done");
}

async function twoReplies(c) {
  await ask(c, firstQuestion);
  await ask(c, secondQuestion);
}

// The menu's entries now, after a right press on `element` (at `offset` from its centre).
async function contextMenuOn(driver, element, offset = { x: 0, y: 0 }) {
  await driver.actions().move({ origin: element, ...offset }).contextClick().perform();
  await find(driver, "context-menu");
  return texts(driver, "context-item");
}

async function chooseInMenu(driver, label) {
  const items = await driver.findElements(hook("context-item"));
  for (const item of items) {
    if ((await textOf(item)).trim() === label) {
      await item.click();
      await waitFor("the menu to close", async () => (await driver.findElements(hook("context-menu"))).length === 0);
      return;
    }
  }
  throw new Error(`no «${label}» in the menu`);
}

const engineEntries = /reload|back|forward|stop|inspect|перезагруз|назад|вперёд|исследовать/i;

async function contextMenuOnReply(c) {
  const { driver } = c;
  const [first] = await driver.findElements(hook("message", '[data-role="assistant"]'));
  const markdown = await first.findElement(hook("markdown"));
  const paragraph = await markdown.findElement(By.css("p"));
  // A word of the reply selected, as a person selects it, then a right press on it.
  const offset = await driver.executeScript(
    `const [p, word] = arguments;
     const node = [...p.childNodes].find((n) => n.nodeType === 3 && n.data.includes(word));
     const range = document.createRange();
     range.setStart(node, node.data.indexOf(word));
     range.setEnd(node, node.data.indexOf(word) + word.length);
     getSelection().removeAllRanges();
     getSelection().addRange(range);
     const at = range.getBoundingClientRect(), box = p.getBoundingClientRect();
     return { x: Math.round(at.left + at.width / 2 - (box.left + box.width / 2)), y: Math.round(at.top + at.height / 2 - (box.top + box.height / 2)) };`,
    paragraph,
    word,
  );
  const onText = await contextMenuOn(driver, paragraph, offset);
  await shot(`${c.step}-on-text`);
  if (onText.join() !== "Скопировать") throw new Error(`the menu on selected text reads ${onText}`);
  if (onText.some((entry) => engineEntries.test(entry))) throw new Error(`the engine's entries show: ${onText}`);
  await pressKeys("Escape");
  await waitFor("Esc to close the menu", async () => (await driver.findElements(hook("context-menu"))).length === 0);

  // On the code block: its code to the clipboard; pasted into the composer from the menu there.
  const code = await markdown.findElement(By.css("pre"));
  const onCode = await contextMenuOn(driver, code);
  if (!onCode.includes("Скопировать код")) throw new Error(`the menu on code reads ${onCode}`);
  await shot(`${c.step}-on-code`);
  await chooseInMenu(driver, "Скопировать код");
  const composer = await find(driver, "composer");
  await composer.clear();
  const onField = await contextMenuOn(driver, composer);
  if (onField.join() !== "Вырезать,Скопировать,Вставить,Выделить всё") throw new Error(`the menu in the field reads ${onField}`);
  await shot(`${c.step}-in-field`);
  await chooseInMenu(driver, "Вставить");
  await waitFor("the code pasted into the composer", async () => (await composer.getAttribute("value")) === "const light = glow(1);");
  await composer.clear();

  // On the link: opened by the opener (the session's browser), not in the page.
  const anchor = await markdown.findElement(By.css("a[href]"));
  const onLink = await contextMenuOn(driver, anchor);
  if (!onLink.includes("Открыть ссылку") || !onLink.includes("Скопировать ссылку")) throw new Error(`the menu on a link reads ${onLink}`);
  await shot(`${c.step}-on-link`);
  await chooseInMenu(driver, "Открыть ссылку");
  await waitFor("the link in the browser", () => c.browser.opened().includes(link));
  await find(driver, "new-chat");
}

async function findInChat(c) {
  const { driver } = c;
  await pressKeys("ctrl+f");
  const field = await find(driver, "find-input");
  await waitFor("the find field to take the focus", () => driver.executeScript("return document.activeElement === arguments[0]", field));
  await type(driver, "find-input", word);
  const count = await find(driver, "find-count");
  await waitFor("«1 из 2»", async () => (await textOf(count)) === "1 из 2");
  const highlighted = () =>
    driver.executeScript(
      `const all = CSS.highlights.get("velmo-find"), current = CSS.highlights.get("velmo-find-current");
       const owner = (range) => range.startContainer.parentElement.closest('[data-test="message"]');
       const replies = [...document.querySelectorAll('[data-test="message"][data-role="assistant"]')];
       return { count: all.size + current.size, current: [...current].map((r) => [r.toString(), replies.indexOf(owner(r))]) };`,
    );
  const before = await highlighted();
  if (before.count !== 2 || before.current[0][1] !== 0) throw new Error(`highlights: ${JSON.stringify(before)}`);
  await shot(`${c.step}-first`);
  await field.sendKeys(Key.ENTER);
  await waitFor("«2 из 2»", async () => (await textOf(count)) === "2 из 2");
  let after;
  await waitFor("the second match to be the current one", async () => {
    after = await highlighted();
    return after.current.length === 1 && after.current[0][1] === 1;
  }).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(after)}`);
  });
  if (after.count !== 2 || after.current[0][0].toLowerCase() !== word) throw new Error(`after Enter: ${JSON.stringify(after)}`);
  await shot(`${c.step}-second`);
  await field.sendKeys(Key.chord(Key.SHIFT, Key.ENTER));
  await waitFor("«1 из 2» again", async () => (await textOf(count)) === "1 из 2");
  await field.sendKeys(Key.ESCAPE);
  await waitFor("the find bar to close", async () => (await driver.findElements(hook("find-bar"))).length === 0);
  const left = await driver.executeScript(`return CSS.highlights.has("velmo-find")`);
  if (left) throw new Error("the highlights stay after the bar closed");
}

async function escStopsStream({ driver }) {
  await type(driver, "composer", replies.longQuestion);
  await click(driver, "send");
  await waitFor("a part of the long reply", async () => {
    const message = await lastAssistant(driver);
    const [markdown] = message ? await message.findElements(hook("markdown")) : [];
    return markdown && (await message.getAttribute("data-status")) === "streaming" && (await textOf(markdown)).length > 150;
  });
  await (await find(driver, "composer")).sendKeys(Key.ESCAPE);
  const message = await waitForReplyStatus(driver, "stopped");
  const shown = (await textOf(await message.findElement(hook("markdown")))).trim();
  if (shown.length < 150 || shown.length >= replies.longAnswer.trim().length) throw new Error(`the stopped reply keeps ${shown.length} characters`);
}

async function arrowsInModelList(c) {
  const { driver } = c;
  const picker = await find(driver, "model-picker");
  await driver.executeScript("arguments[0].focus()", picker);
  await picker.sendKeys(Key.ARROW_DOWN);
  await find(driver, "model-option");
  await waitFor("the chosen model to have the focus", async () => (await activeText(driver)) === replies.models[0]);
  await driver.switchTo().activeElement().then((element) => element.sendKeys(Key.ARROW_DOWN));
  await waitFor("the next model to have the focus", async () => (await activeText(driver)) === replies.models[1]);
  await shot(`${c.step}-moved`);
  await driver.switchTo().activeElement().then((element) => element.sendKeys(Key.ENTER));
  await waitFor("the picker to show the model chosen", async () => (await textOf(picker)).includes(replies.models[1]));
  if ((await driver.findElements(hook("model-option"))).length) throw new Error("the list stays open");
  // Escape closes the list and gives the focus back to the button.
  await picker.sendKeys(Key.ARROW_DOWN);
  await find(driver, "model-option");
  await driver.switchTo().activeElement().then((element) => element.sendKeys(Key.ESCAPE));
  await waitFor("the list to close", async () => (await driver.findElements(hook("model-option"))).length === 0);
  if (!(await driver.executeScript("return document.activeElement === arguments[0]", picker))) throw new Error("the focus is not on the picker");
}

async function arrowsInChatMenu(c) {
  const { driver } = c;
  const more = await driver.findElement(By.css('[data-test="chat-item"] .chat-item-more'));
  await driver.executeScript("arguments[0].focus()", more);
  await more.sendKeys(Key.ENTER);
  await waitFor("the first entry to have the focus", async () => (await activeText(driver)) === "Закрепить");
  await driver.switchTo().activeElement().then((element) => element.sendKeys(Key.ARROW_DOWN));
  await waitFor("the next entry to have the focus", async () => (await activeText(driver)) === "Переименовать");
  // The focus shows: the entry stands out from the others.
  const looks = await driver.executeScript(
    `const entry = document.activeElement, other = entry.previousElementSibling;
     return [getComputedStyle(entry).backgroundColor, getComputedStyle(other).backgroundColor];`,
  );
  if (looks[0] === looks[1]) throw new Error(`the focused entry looks like the others: ${looks}`);
  await shot(`${c.step}-moved`);
  await driver.switchTo().activeElement().then((element) => element.sendKeys(Key.ESCAPE));
  await waitFor("the menu to close", async () => (await driver.findElements(By.css(".chat-menu"))).length === 0);
  if (!(await driver.executeScript("return document.activeElement === arguments[0]", more))) throw new Error("the focus is not on the menu's button");
}

async function recordShortcut(c) {
  const { driver } = c;
  await openSettings(driver, "general");
  const field = await find(driver, "pref-keybindings-screenshot");
  const page = await driver.executeScript("return document.querySelector('.settings').textContent");
  if (/CmdOrCtrl|⌥/.test(page)) throw new Error("the settings show key names of another system");
  if (!page.includes("Alt+Space")) throw new Error("the quick window's shortcut is not named Alt+Space");
  if ((await field.getAttribute("value")) !== "Ctrl+Shift+2") throw new Error(`the field reads ${await field.getAttribute("value")}`);
  // Another combination first, pressed as a person presses it; then Ctrl+Shift+2 again, which
  // the screenshot's own menu item holds (the field takes it, the menu does not).
  await field.click();
  await pressKeys("ctrl+shift+k");
  await waitFor("Ctrl+Shift+K stored", () => storedSettings().keybindings?.screenshot === "CmdOrCtrl+Shift+K");
  await waitFor("the field to read Ctrl+Shift+K", async () => (await (await find(driver, "pref-keybindings-screenshot")).getAttribute("value")) === "Ctrl+Shift+K");
  await shot(`${c.step}-other`);
  await (await find(driver, "pref-keybindings-screenshot")).click();
  await pressKeys("ctrl+shift+2");
  await waitFor("the default back, stored as no entry", () => {
    const stored = storedSettings().keybindings || {};
    return !("screenshot" in stored);
  });
  await waitFor("the field to read Ctrl+Shift+2", async () => (await (await find(driver, "pref-keybindings-screenshot")).getAttribute("value")) === "Ctrl+Shift+2");
}

async function escClosesSettings({ driver }) {
  await driver.executeScript("document.activeElement && document.activeElement.blur()");
  await pressKeys("Escape");
  await waitFor("the settings to close", async () => (await driver.findElements(hook("settings-nav"))).length === 0);
  await find(driver, "composer");
}

await road("keys road", "keys-", [
  { name: "start", run: (c) => start(c, rules(), { chunkSize: 20, chunkIntervalMs: 100 }) },
  { name: "add-provider", run: addProvider },
  { name: "pick-model", run: pickModel },
  { name: "two-replies", run: twoReplies },
  { name: "find-in-chat", run: findInChat },
  { name: "esc-stops-stream", run: escStopsStream },
  // After a right press the driver no longer types Cyrillic letters: the steps that type come first.
  { name: "context-menu", run: contextMenuOnReply },
  { name: "arrows-in-model-list", run: arrowsInModelList },
  { name: "arrows-in-chat-menu", run: arrowsInChatMenu },
  { name: "record-shortcut", run: recordShortcut },
  { name: "esc-closes-settings", run: escClosesSettings },
], {});
