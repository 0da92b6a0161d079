// How the interface looks on the daily road, in the real web engine: the first frame after the
// start is already laid out as the page stays; a wide table scrolls sideways with its words
// whole; while a long reply streams below the view, the "↓" button shows and goes back to its
// end, and the chat list marks the chat still answering; a text file and a picture sent as tiles,
// the picture opened enlarged and the file handed to the desktop's program for it (a copy, never
// run); the quick window's first opening already shows its panel. Each step leaves
// <build>/ui-e2e/look-NN-step.png.
import fs from "node:fs";
import path from "node:path";
import { find, hook, installApplication, Key, chatRule, click, HANG_MS, modelsRule, road, run, runBytes, shot, texts, type, waitFor } from "./harness.mjs";
import * as replies from "./replies.mjs";
import { addProvider, chatItems, folder, lastAssistant, pickModel, start, textOf, waitForReplyStatus } from "./steps.mjs";

const tableQuestion = "Сравни языки программирования в широкой таблице";
const tableWords = ["Язык", "Типизация", "Производительность", "Экосистема", "Параллельность", "Переносимость", "Сообщество", "Документация"];
const tableAnswer = [
  "Вот сравнение:\n\n",
  `| ${tableWords.join(" | ")} |\n`,
  `|${tableWords.map(() => "---").join("|")}|\n`,
  "| Python | динамическая | умеренная | огромная | ограниченная | превосходная | многочисленное | подробнейшая |\n",
  "| Rust | статическая | высочайшая | растущая | бесстрашная | превосходная | доброжелательное | обстоятельная |\n",
  "\nГотово.",
].join("");

const longQuestion = "Расскажи очень длинную историю про маяк";
const longAnswer = Array.from(
  { length: 120 },
  (_, i) => `Абзац ${i + 1}. Смотритель маяка зажигал огонь каждый вечер и записывал погоду в журнал.\n\n`,
).join("");

const filesQuestion = "Посмотри на эти файлы";
const filesAnswer = "Заметка и картинка получены.";
const noteText = "Список дел: купить хлеб, позвонить маме.\n";

function rules() {
  const lastText = (text) => `contains(to_string(body.messages[-1].content), '${text}')`;
  return [
    { path: "^/v1/models$", method: "GET", response: { status: 401, content: '{"error":{"message":"Invalid API key"}}' } },
    { ...modelsRule(replies.models), match: `headers.authorization == 'Bearer ${replies.providerKey}'` },
    chatRule("@", "Хорошо."),
    chatRule(lastText(tableQuestion), tableAnswer),
    chatRule(lastText(longQuestion), longAnswer),
    chatRule(lastText(filesQuestion), filesAnswer),
    // The title requests of the chats' first messages (which hold the question too).
    chatRule(lastText("Название чата:"), "Заметки"),
  ];
}

// The session's default program for plain text: it writes each path it is given, and the file's
// text, to <folder>/opened-files.txt.
function installTextOpener() {
  const script = path.join(folder, "open-text.sh");
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${folder}/opened-files.txt'\ncat "$1" >> '${folder}/opened-files.txt'\n`);
  fs.chmodSync(script, 0o755);
  installApplication("velmo-e2e-text.desktop", "Test text viewer", `${script} %f`, ["text/plain"]);
}

const openedFiles = () => {
  const file = path.join(folder, "opened-files.txt");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
};

// The main window's X id once it is shown; polled from before the program starts.
async function watchForMainWindow(c) {
  c.mappedShot = null;
  const giveUp = Date.now() + HANG_MS;
  while (Date.now() < giveUp && !c.started) {
    const found = (await run("xdotool", ["search", "--onlyvisible", "--name", "^Вельмо$"]).catch(() => "")).trim();
    if (found) {
      c.mappedAt = Date.now();
      c.mappedShot = await shot(`${c.step}-mapped`);
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// A window whose page is late is shown all the same after the program's limit of 10 s, a timer
// of whole seconds that may fire up to a second early: on a machine too busy to load the page by
// then, the first frame is the late page's, as designed.
const SHOW_LIMIT_MS = 9_000;
const shownByTheLimit = (first, askedAt, shownAt) => {
  if (!first.visibleAtStart || shownAt - askedAt < SHOW_LIMIT_MS) return false;
  console.log(`# the window was shown by the time limit (${shownAt - askedAt} ms): the first frame's checks do not apply`);
  return true;
};

const layoutHooks = ["composer", "send", "model-picker", "new-chat", "chat-search", "open-settings", "sign-in"];

async function firstFrame(c) {
  c.started = false;
  const askedAt = Date.now();
  const watching = watchForMainWindow(c);
  await start(c, rules(), { chunkSize: 20, chunkIntervalMs: 60 });
  await watching;
  const { driver } = c;
  installTextOpener();
  // The page settles: its fonts are in and the account's button is there.
  await find(driver, "sign-in");
  await waitFor("the fonts", () => driver.executeScript("return document.fonts.status === 'loaded'"));
  await shot(`${c.step}-settled`);
  const first = await driver.executeScript("return window.__velmoFirstFrame");
  if (!first) throw new Error("the page recorded no first frame");
  if (shownByTheLimit(first, askedAt, c.mappedAt ?? Date.now())) return;
  if (first.visibleAtStart) throw new Error(`the window was shown before its page had loaded (${(c.mappedAt ?? Date.now()) - askedAt} ms after the start)`);
  if (!first.fontsReady) throw new Error(`the first frame was drawn before the fonts were in: ${first.loading}`);
  const now = await driver.executeScript(
    `return Object.fromEntries(arguments[0].map((name) => {
       const element = document.querySelector('[data-test="' + name + '"]');
       if (!element) return [name, null];
       const { x, y, width, height } = element.getBoundingClientRect();
       return [name, { x, y, width, height }];
     }))`,
    layoutHooks,
  );
  const moved = layoutHooks.filter((name) => {
    const [a, b] = [first.rects[name], now[name]];
    if (!a || !b) return a !== b;
    return ["x", "y", "width", "height"].some((key) => Math.abs(a[key] - b[key]) > 0.5);
  });
  if (moved.length) {
    const sizes = `the page's sizes ${JSON.stringify(await driver.executeScript("return window.__velmoResizes"))}`;
    throw new Error(`moved after the first frame: ${moved.map((name) => `${name} ${JSON.stringify(first.rects[name])} → ${JSON.stringify(now[name])}`).join("; ")}; ${sizes}`);
  }
}

async function ask(driver, question) {
  await type(driver, "composer", question);
  await click(driver, "send");
}

async function wideTable({ driver }) {
  await ask(driver, tableQuestion);
  const message = await waitForReplyStatus(driver, "done");
  const scroller = await message.findElement(hook("table-scroll"));
  const facts = await driver.executeScript(
    `const scroller = arguments[0];
     const markdown = scroller.closest('[data-test="markdown"]');
     // A word broken in the middle takes two lines: two boxes for its range.
     const broken = [];
     for (const cell of scroller.querySelectorAll("th, td")) {
       const node = cell.firstChild;
       if (!node || node.nodeType !== Node.TEXT_NODE) continue;
       const text = node.textContent;
       for (const match of text.matchAll(/\\S+/g)) {
         const range = document.createRange();
         range.setStart(node, match.index);
         range.setEnd(node, match.index + match[0].length);
         if (range.getClientRects().length > 1) broken.push(match[0]);
       }
     }
     return { wide: scroller.scrollWidth > scroller.clientWidth, inside: scroller.getBoundingClientRect().right <= markdown.getBoundingClientRect().right + 0.5, broken };`,
    scroller,
  );
  if (!facts.wide) throw new Error("the table fits the message: it was meant to be wider");
  if (!facts.inside) throw new Error("the table's box reaches out of the message");
  if (facts.broken.length) throw new Error(`words broken in the middle: ${facts.broken.join(", ")}`);
  await driver.executeScript("arguments[0].scrollLeft = arguments[0].scrollWidth", scroller);
  await waitFor("the table scrolled sideways", () => driver.executeScript("return arguments[0].scrollLeft > 0", scroller));
}

const scrolledToEnd = (driver) =>
  driver.executeScript(
    `const list = document.querySelector(".messages");
     return list.scrollHeight - list.scrollTop - list.clientHeight < 48;`,
  );

async function toEndWhileStreaming(c) {
  const { driver } = c;
  await click(driver, "new-chat");
  await ask(driver, longQuestion);
  await waitFor("the long reply to reach below the view", () =>
    driver.executeScript(`const list = document.querySelector(".messages"); return !!list && list.scrollHeight > list.clientHeight * 2;`),
  );
  const streaming = await lastAssistant(driver);
  if ((await streaming.getAttribute("data-status")) !== "streaming") throw new Error("the reply ended before the view was scrolled up");
  await driver.executeScript(`const list = document.querySelector(".messages"); list.scrollTop = 0; list.dispatchEvent(new Event("scroll"));`);
  const button = await find(driver, "to-end");
  if ((await textOf(button)).trim() !== "↓") throw new Error(`the button reads ${await textOf(button)}`);
  // The chat is marked in the list while it answers.
  c.longChat = await waitFor("the answering chat in the list", async () => {
    const marked = await driver.findElements(hook("chat-item", '[data-answering="true"]'));
    return marked.length === 1 && marked[0].getAttribute("data-id");
  });
  await shot(`${c.step}-scrolled-up`);
  await button.click();
  await waitFor("the view at the reply's end", () => scrolledToEnd(driver));
  await waitFor("the button gone", async () => (await driver.findElements(hook("to-end"))).length === 0);
  // It follows the end again as the text keeps arriving.
  const before = await driver.executeScript(`return document.querySelector(".messages").scrollHeight`);
  await waitFor("more text", async () => (await driver.executeScript(`return document.querySelector(".messages").scrollHeight`)) > before);
  if (!(await scrolledToEnd(driver))) throw new Error("the view stopped following the reply after the button");
  await waitForReplyStatus(driver, "done");
  await waitFor("the mark gone once the reply is in", async () => (await driver.findElements(hook("chat-answering"))).length === 0);
}

// A text file and a picture pasted into the composer, sent; their tiles in the message.
async function attachments(c) {
  const { driver } = c;
  await click(driver, "new-chat");
  const field = await find(driver, "composer");
  const picture = (await runBytes("convert", ["-size", "640x400", "gradient:#3050d0-#70d0a0", "png:-"])).toString("base64");
  await driver.executeScript(
    `const [field, note, base64] = arguments;
     const bytes = Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0));
     const data = new DataTransfer();
     data.items.add(new File([note], "заметки.txt", { type: "text/plain" }));
     data.items.add(new File([bytes], "схема.png", { type: "image/png" }));
     field.focus();
     field.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));`,
    field,
    noteText,
    picture,
  );
  await waitFor("two files in the composer", async () => (await driver.findElements(hook("attachment"))).length === 2);
  await ask(driver, filesQuestion);
  await waitForReplyStatus(driver, "done");
  const user = (await driver.findElements(hook("message", '[data-role="user"]'))).at(-1);
  const tiles = await user.findElements(hook("attachment"));
  if (tiles.length !== 2) throw new Error(`the sent message shows ${tiles.length} files`);
  const note = await user.findElement(hook("attachment", '[data-kind="text"]'));
  const noteTile = await textOf(note);
  const size = `${Buffer.byteLength(noteText)} байт`;
  for (const part of ["заметки.txt", size, "TXT"]) {
    if (!noteTile.includes(part)) throw new Error(`the text file's tile reads ${noteTile}, without ${part}`);
  }
  await waitFor("the picture's thumbnail", () =>
    driver.executeScript(`const image = arguments[0].querySelector('[data-kind="image"] img'); return !!image && image.complete && image.naturalWidth === 640;`, user),
  );
  const heights = await driver.executeScript(
    `return [...arguments[0].querySelectorAll('[data-test="attachment"]')].map((tile) => tile.getBoundingClientRect().height);`,
    user,
  );
  if (heights[0] === heights[1]) throw new Error(`the tiles were stretched to one height: ${heights}`);
  await shot(`${c.step}-tiles`);

  // The picture opens enlarged; Escape closes it.
  await (await user.findElement(hook("attachment", '[data-kind="image"]'))).findElement(hook("attachment-open")).click();
  const viewer = await find(driver, "picture-viewer");
  await waitFor("the picture enlarged", () =>
    driver.executeScript(
      `const [viewer, message] = arguments;
       const image = viewer.querySelector("img");
       const thumbnail = message.querySelector('[data-kind="image"] img');
       return image.complete && image.getBoundingClientRect().width > thumbnail.getBoundingClientRect().width * 2;`,
      viewer,
      user,
    ),
  );
  await shot(`${c.step}-picture`);
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await waitFor("the picture closed", async () => (await driver.findElements(hook("picture-viewer"))).length === 0);

  // The text file goes to the desktop's program for text, as a copy outside the attachments.
  await (await note.findElement(hook("attachment-open"))).click();
  const opened = await waitFor("the text file opened", () => {
    const text = openedFiles();
    return text.includes(noteText) && text;
  });
  const openedPath = opened.split("\n")[0];
  if (!openedPath.endsWith("/заметки.txt") || openedPath.includes(`${path.sep}attachments${path.sep}`)) {
    throw new Error(`the program was given ${openedPath}`);
  }
  if ((fs.statSync(openedPath).mode & 0o111) !== 0) throw new Error("the copy handed over can run as a program");
}

// Alt+Space opens the quick window for the first time: its first frame already holds the panel,
// and the screen there is the panel's, not black.
async function quickWindowFirstOpening(c) {
  const { driver } = c;
  const main = await driver.getWindowHandle();
  const before = await driver.getAllWindowHandles();
  const askedAt = Date.now();
  await run("xdotool", ["key", "alt+space"]);
  const id = await waitFor("the quick window shown", async () =>
    (await run("xdotool", ["search", "--onlyvisible", "--name", "^Быстрый вопрос"]).catch(() => "")).trim().split("\n")[0] || null,
  HANG_MS, 10);
  const shownAt = Date.now();
  const picture = await shot(`${c.step}-mapped`);
  const quick = await waitFor("the quick window's page", async () => (await driver.getAllWindowHandles()).find((handle) => !before.includes(handle)));
  await driver.switchTo().window(quick);
  const first = await waitFor("the quick window's first frame", () => driver.executeScript("return window.__velmoFirstFrame"));
  if (shownByTheLimit(first, askedAt, shownAt)) {
    await (await find(driver, "quick-input")).sendKeys(Key.ESCAPE);
    await driver.switchTo().window(main);
    return;
  }
  let rects = first.rects;
  if (first.visibleAtStart) {
    // When the page's document was read and loaded, on the same clock as the key and the showing.
    const timing = await driver.executeScript(
      "const n = performance.getEntriesByType('navigation')[0] || {}; const at = (t) => t ? Math.round(performance.timeOrigin + t) : null;" +
        "return {start: Math.round(performance.timeOrigin), ready: at(n.domContentLoadedEventEnd), loaded: at(n.loadEventEnd)}",
    );
    const since = (t) => (t === null ? "never" : `${t - askedAt} ms`);
    if (timing.loaded === null || timing.loaded > shownAt) {
      throw new Error(
        `the quick window was shown before its page had loaded (${shownAt - askedAt} ms after the key; the document started ` +
          `${since(timing.start)}, was read ${since(timing.ready)} and loaded ${since(timing.loaded)} after it; ${JSON.stringify(first.resizes)})`,
      );
    }
    // Loaded before the window was seen: on a busy machine the page's process can start the
    // document before it hears that its view is hidden, so the page thought itself visible. The
    // picture taken on mapping is still checked, against where the panel stands now.
    console.log(`# the page thought itself visible at its start but loaded ${since(timing.loaded)} after the key, before the showing`);
    rects = await driver.executeScript(
      `const rect = (e) => { if (!e) return null; const { x, y, width, height } = e.getBoundingClientRect(); return { x, y, width, height }; };
       return { "quick-panel": rect(document.querySelector(".quick-panel")), "quick-input": rect(document.querySelector('[data-test="quick-input"]')) };`,
    );
  } else if (!first.fontsReady) {
    throw new Error(`the quick window's first frame was drawn before the fonts were in: ${first.loading}`);
  }
  const panel = rects["quick-panel"];
  if (!panel || panel.height < 40 || !rects["quick-input"]) throw new Error(`the first frame had no panel: ${JSON.stringify(rects)}`);
  // The screen in the middle of the panel, as the picture taken on mapping shows it.
  const geometry = await run("xdotool", ["getwindowgeometry", "--shell", id]);
  const value = (key) => Number(geometry.match(new RegExp(`^${key}=(-?\\d+)$`, "m"))[1]);
  const x = value("X") + Math.round(panel.x + panel.width / 2);
  const y = value("Y") + Math.round(panel.y + 10);
  const pixel = (await run("convert", [picture, "-crop", `1x1+${x}+${y}`, "-depth", "8", "txt:-"])).trim();
  if (/#000000\b/.test(pixel)) throw new Error(`the quick window's panel was black when it was shown: ${pixel}`);
  await (await find(driver, "quick-input")).sendKeys(Key.ESCAPE);
  await driver.switchTo().window(main);
}

await road("the interface's look on the daily road", "look-", [
  { name: "first-frame", run: firstFrame },
  { name: "add-provider", run: addProvider },
  { name: "pick-model", run: pickModel },
  { name: "wide-table", run: wideTable },
  { name: "to-end-while-streaming", run: toEndWhileStreaming },
  { name: "attachments", run: attachments },
  { name: "quick-window-first-opening", run: quickWindowFirstOpening },
], {});
