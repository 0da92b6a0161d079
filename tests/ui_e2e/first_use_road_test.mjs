// What the main page loads on first use, in the real web engine: the first screen holds neither
// the settings pages' files nor the formula renderer's, which come when the settings open and
// when a reply needs a formula; a chat holding a formula and a code block, opened in a fresh page
// after a restart, shows both rendered once their renderers are in, nothing left as plain text,
// and the view still at the chat's end after the late rendering changed the heights above it.
// Each step leaves <build>/ui-e2e/first-use-NN-step.png.
import fs from "node:fs";
import path from "node:path";
import { By, chatRule, click, hook, modelsRule, road, type, waitFor } from "./harness.mjs";
import * as replies from "./replies.mjs";
import { addProvider, chatItems, lastAssistant, openSettings, pickModel, restart, start, textOf, waitForReplyStatus } from "./steps.mjs";

const question = "Выведи площадь круга и покажи код";
const title = "Площадь круга";
const paragraphs = (from, count) =>
  Array.from({ length: count }, (_, i) => `Абзац ${from + i}. Площадь считают через радиус, а радиус измеряют от центра.\n\n`).join("");
// Long enough to scroll; the formulas and the code sit above the end, so their late rendering
// changes heights above the view (the display formula, one line as written, renders taller).
const answer = [
  "Вот вывод.\n\n",
  paragraphs(1, 8),
  "Площадь круга: $S = \\pi r^2$, а через интеграл:\n\n",
  "$$\\frac{\\int_0^{2\\pi}\\int_0^r \\rho \\, d\\rho \\, d\\varphi}{\\sum_{i=1}^{n} \\frac{1}{n}} = \\pi r^2$$\n\n",
  paragraphs(9, 8),
  "```python\nimport math\n\ndef area(r):\n    return math.pi * r ** 2\n```\n\n",
  paragraphs(17, 12),
  "Готово.",
].join("");

function rules() {
  const lastText = (text) => `contains(to_string(body.messages[-1].content), '${text}')`;
  return [
    { path: "^/v1/models$", method: "GET", response: { status: 401, content: '{"error":{"message":"Invalid API key"}}' } },
    { ...modelsRule(replies.models), match: `headers.authorization == 'Bearer ${replies.providerKey}'` },
    chatRule(lastText(question), answer),
    chatRule(lastText("Название чата:"), title),
  ];
}

// The style sheets the page has linked whose names start with one of `stems`.
async function linkedSheets(driver, stems) {
  const hrefs = await driver.executeScript(
    "return [...document.querySelectorAll('link[rel=stylesheet]')].map((link) => link.getAttribute('href'))",
  );
  return hrefs.filter((href) => stems.some((stem) => href.includes(`/assets/${stem}-`)));
}

async function nothingLoadedYet(driver) {
  const linked = await linkedSheets(driver, ["formulas", "Settings"]);
  if (linked.length) throw new Error(`the first screen linked ${linked.join(", ")}`);
  if ((await driver.findElements(By.css(".katex"))).length) throw new Error("a formula is rendered on the first screen");
}

// The reply's formulas and code rendered, nothing waiting for a renderer.
async function renderedReply(driver) {
  return waitFor("the formulas and the code rendered", async () => {
    const message = await lastAssistant(driver);
    const [markdown] = message ? await message.findElements(hook("markdown")) : [];
    if (!markdown) return false;
    const count = async (css) => (await markdown.findElements(By.css(css))).length;
    if ((await count(".md-pending, .math-pending")) > 0) return false;
    if ((await count(".katex-display")) !== 1 || (await count(".katex")) !== 2) return false;
    const keywords = await Promise.all((await markdown.findElements(By.css("pre code .hljs-keyword"))).map(textOf));
    return keywords.includes("def") && keywords.includes("return") ? markdown : false;
  });
}

async function firstScreen(c) {
  await start(c, rules(), { chunkSize: 80, chunkIntervalMs: 20 });
  await nothingLoadedYet(c.driver);
}

async function settingsOnFirstOpening({ driver }) {
  await openSettings(driver, "general");
  await waitFor("the settings' style sheet", async () => (await linkedSheets(driver, ["Settings"])).length === 1);
  if ((await linkedSheets(driver, ["formulas"])).length) throw new Error("the settings brought the formula renderer");
}

async function askForFormulaAndCode({ driver }) {
  await type(driver, "composer", question);
  await click(driver, "send");
  await waitForReplyStatus(driver, "done");
  await renderedReply(driver);
  await waitFor("the chat's title", async () => (await chatItems(driver)).some((chat) => chat.text.includes(title)));
}

// The window closes on a new chat, which a restart opens again: the first screen once more.
async function freshPage(c) {
  await click(c.driver, "new-chat");
  const settings = path.join(process.env.VELMO_HOME, "settings.json");
  await waitFor("the new chat remembered", () => JSON.parse(fs.readFileSync(settings, "utf8")).lastChat === "");
  await restart(c);
  await nothingLoadedYet(c.driver);
}

async function openTheChat({ driver }) {
  const item = await waitFor("the chat in the list", async () => (await chatItems(driver)).find((chat) => chat.text.includes(title)));
  await click(driver, "chat-item", `[data-id="${item.id}"]`);
  const markdown = await renderedReply(driver);
  if (!(await linkedSheets(driver, ["formulas"])).length) throw new Error("the formulas rendered without their style sheet");
  // The view opened at the chat's end follows it, however the heights above changed.
  await waitFor("the view at the chat's end", async () => {
    const [tall, gap] = await driver.executeScript(
      "const view = document.querySelector('.messages');" +
        "return [view.scrollHeight > view.clientHeight, view.scrollHeight - view.scrollTop - view.clientHeight];",
    );
    if (!tall) throw new Error("the chat does not scroll; the check would show nothing");
    return gap <= 1;
  });
  const text = await textOf(markdown);
  if (text.includes("$$") || text.includes("```")) throw new Error("the reply still shows its Markdown as written");
}

await road("first-use road", "first-use-", [
  { name: "first-screen", run: firstScreen },
  { name: "settings-on-first-opening", run: settingsOnFirstOpening },
  { name: "add-provider", run: addProvider },
  { name: "pick-model", run: pickModel },
  { name: "ask-for-formula-and-code", run: askForFormulaAndCode },
  { name: "fresh-page", run: freshPage },
  { name: "open-the-chat", run: openTheChat },
], {});
