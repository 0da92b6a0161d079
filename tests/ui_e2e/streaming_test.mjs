// A 50 KB reply streamed at about 100 events a second (mock-llm: 50 characters every 10 ms) in the
// real web engine: every frame's work stays under 50 ms, no gap between animation frames shows a
// main-thread task of 50 ms or more, and the last word is on screen within 100 ms of the last
// event. The engine has no long-task entries, so the chat view's User Timing entries (a mark
// "velmo:event" per channel message, a measure "velmo:frame" per frame's work) and a
// requestAnimationFrame loop put in by the test tell the times. The figures are printed.
import { By, chatRule, click, hook, road, type, waitFor } from "./harness.mjs";
import * as replies from "./replies.mjs";
import { addProvider, lastAssistant, pickModel, start, waitForReplyStatus } from "./steps.mjs";

const chunkSize = 50;
const chunkIntervalMs = 10;
const limits = { frameWork: 50, task: 50, lastWord: 100 };
// A frame waits for a task that runs when it is due: a gap longer than a task and one frame
// (16.7 ms at 60 Hz) means a longer task.
const frameInterval = 1000 / 60;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const figures = (values) => ({
  count: values.length,
  max: Math.max(...values),
  p99: percentile(values, 99),
  median: percentile(values, 50),
});

// Put into the page before the question is sent: frame times from a requestAnimationFrame loop
// until the last word is there, and the time of the first frame that shows it (the word is
// looked for in the reply's last block only, so that the looking stays cheap).
const watchScript = `
  const lastWord = arguments[0];
  const watch = (window.__velmoWatch = { frames: [], lastWordFrame: null, lastWordSeen: null });
  const tick = () => {
    watch.frames.push(performance.now());
    if (watch.lastWordFrame === null) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const observer = new MutationObserver(() => {
    const replies = document.querySelectorAll('[data-test="message"][data-role="assistant"] [data-test="markdown"]');
    const last = replies[replies.length - 1];
    const block = last && last.lastElementChild;
    if (!block || !block.textContent.includes(lastWord)) return;
    observer.disconnect();
    watch.lastWordSeen = performance.now();
    requestAnimationFrame(() => { watch.lastWordFrame = performance.now(); });
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
`;

const round = (value) => Math.round(value * 10) / 10;

// Sends `question` and times its reply, which ends with `lastWord`.
async function timeReply(driver, question, lastWord) {
  await driver.executeScript(watchScript, lastWord);
  await type(driver, "composer", question);
  await click(driver, "send");
  await waitForReplyStatus(driver, "done", 60000);
  const watch = await waitFor("the last word on screen", () =>
    driver.executeScript("const w = window.__velmoWatch; return w.lastWordFrame === null ? null : w;"),
  );
  const timing = await driver.executeScript(`return {
    events: performance.getEntriesByName("velmo:event").map((e) => e.startTime),
    frames: performance.getEntriesByName("velmo:frame").map((e) => e.duration),
  };`);
  const firstEvent = timing.events[0];
  const lastEvent = timing.events.at(-1);
  const during = watch.frames.filter((time) => time >= firstEvent);
  return {
    events: timing.events.length,
    seconds: (lastEvent - firstEvent) / 1000,
    work: figures(timing.frames),
    gap: figures(during.slice(1).map((time, i) => time - during[i])),
    lastWord: watch.lastWordFrame - lastEvent,
    lastWordInPage: watch.lastWordSeen - lastEvent,
  };
}

function print(title, times) {
  const { work, gap } = times;
  console.log(`${title}: ${times.events} events over ${round(times.seconds)} s (${round(times.events / times.seconds)} events/s)`);
  console.log(`  frame work (velmo:frame, ${work.count} frames): max ${round(work.max)} ms, p99 ${round(work.p99)} ms, median ${round(work.median)} ms`);
  console.log(`  gaps between animation frames (${gap.count}): max ${round(gap.max)} ms, p99 ${round(gap.p99)} ms, median ${round(gap.median)} ms`);
  console.log(`  last word on screen ${round(times.lastWord)} ms after the last event (in the page ${round(times.lastWordInPage)} ms)`);
}

// The page's first reply: its first formula, highlighted code and table, whose first showing
// would cost far more than later ones had the page not warmed its renderer up after its start.
async function firstReply({ driver }) {
  const times = await timeReply(driver, replies.firstQuestion, "ВСЁ");
  print("first reply in a fresh page", times);
  const faults = frameFaults(times);
  if (faults.length) throw new Error(faults.join("; "));
}

function frameFaults(times) {
  const faults = [];
  if (times.work.max >= limits.frameWork) faults.push(`a frame's work took ${round(times.work.max)} ms`);
  if (times.gap.max >= limits.task + frameInterval) faults.push(`a gap of ${round(times.gap.max)} ms between frames`);
  if (times.lastWord >= limits.lastWord) faults.push(`the last word came ${round(times.lastWord)} ms after the last event`);
  return faults;
}

async function streamBigReply({ driver }) {
  const times = await timeReply(driver, "Расскажи всё про маяк", replies.lastWord);
  print(`a ${Buffer.byteLength(replies.bigReply())}-byte reply`, times);
  const message = await lastAssistant(driver);
  const shown = await message.findElement(hook("markdown")).getAttribute("textContent");
  if (!shown.includes(replies.lastWord)) throw new Error("the reply's end is missing");
  await message.findElement(By.css(".katex"));

  const faults = frameFaults(times);
  if (times.events < 500) faults.push(`only ${times.events} events: the reply did not stream in small pieces`);
  if (faults.length) throw new Error(faults.join("; "));
}

await road("streaming a 50 KB reply", "perf-", [
  { name: "start", run: (c) => start(c, rules(), { chunkSize, chunkIntervalMs }) },
  { name: "add-provider", run: addProvider },
  { name: "pick-model", run: pickModel },
  { name: "first-reply", run: firstReply },
  { name: "stream-50kb", run: streamBigReply },
], {});

// The provider's models as on the daily road; every chat request gets the big reply, the title
// request a title.
function rules() {
  const [refused, models] = replies.roadRules();
  const lastText = (text) => `contains(to_string(body.messages[-1].content), '${text}')`;
  return [
    refused,
    models,
    chatRule("@", replies.bigReply()),
    chatRule(lastText(replies.firstQuestion), replies.firstAnswer),
    chatRule(lastText("Название чата:"), "Маяк"),
  ];
}
