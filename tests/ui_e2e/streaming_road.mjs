// The road of a 50 KB reply streamed at about 100 events a second (mock-llm: 50 characters every
// 10 ms) in the real web engine, shared by the interface test (streaming_test.mjs: the whole
// reply is shown, with its formula, from at least 500 events) and the benchmark
// (bench/ui-streaming.sh: the same road, timed). Timed, it reads the chat view's User Timing
// entries (a mark "velmo:event" per channel message, a measure "velmo:frame" per frame's work)
// and a requestAnimationFrame loop put in before the question, and prints each frame's work, the
// gaps between animation frames (a gap longer than one frame means a main-thread task as much
// longer) and the time from the last event to the first frame that shows the last word.
import { By, chatRule, click, hook, road, type, waitFor } from "./harness.mjs";
import * as replies from "./replies.mjs";
import { addProvider, lastAssistant, pickModel, start } from "./steps.mjs";

const chunkSize = 50;
const chunkIntervalMs = 10;
// Long enough for a busy machine; only a reply that never ends runs into it.
const replyLimitMs = 60000;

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

// The times of the reply whose events and frames are the page's "velmo:event" and "velmo:frame"
// entries from `before` on.
async function replyTimes(driver, before) {
  const watch = await waitFor("the last word on screen", () =>
    driver.executeScript("const w = window.__velmoWatch; return w.lastWordFrame === null ? null : w;"),
    replyLimitMs,
  );
  const timing = await driver.executeScript(`return {
    events: performance.getEntriesByName("velmo:event").slice(arguments[0].events).map((e) => e.startTime),
    frames: performance.getEntriesByName("velmo:frame").slice(arguments[0].frames).map((e) => e.duration),
  };`, before);
  const firstEvent = timing.events[0];
  const lastEvent = timing.events.at(-1);
  const during = watch.frames.filter((time) => time >= firstEvent);
  return {
    seconds: (lastEvent - firstEvent) / 1000,
    work: figures(timing.frames),
    gap: figures(during.slice(1).map((time, i) => time - during[i])),
    lastWord: watch.lastWordFrame - lastEvent,
    lastWordInPage: watch.lastWordSeen - lastEvent,
  };
}

function print(title, events, times) {
  const { work, gap } = times;
  console.log(`${title}: ${events} events over ${round(times.seconds)} s (${round(events / times.seconds)} events/s)`);
  console.log(`  frame work (velmo:frame, ${work.count} frames): max ${round(work.max)} ms, p99 ${round(work.p99)} ms, median ${round(work.median)} ms`);
  console.log(`  gaps between animation frames (${gap.count}): max ${round(gap.max)} ms, p99 ${round(gap.p99)} ms, median ${round(gap.median)} ms`);
  console.log(`  last word on screen ${round(times.lastWord)} ms after the last event (in the page ${round(times.lastWordInPage)} ms)`);
}

// How many event marks and frame measures the page holds so far.
const entryCounts = (driver) =>
  driver.executeScript(`return {
    events: performance.getEntriesByName("velmo:event").length,
    frames: performance.getEntriesByName("velmo:frame").length,
  };`);

// Sends `question`, whose reply ends with `lastWord`, and waits until the reply is done and its
// last word is shown. Answers the number of events the reply came in, and when `timed` its times.
async function sendAndWait(driver, question, lastWord, timed) {
  const before = await entryCounts(driver);
  if (timed) await driver.executeScript(watchScript, lastWord);
  await type(driver, "composer", question);
  await click(driver, "send");
  // The last reply, once it is the one to this question: done, with its last word shown.
  await waitFor(`a done reply that shows "${lastWord}"`, async () => {
    const message = await lastAssistant(driver);
    if (!message || (await message.getAttribute("data-status")) !== "done") return false;
    return (await message.findElement(hook("markdown")).getAttribute("textContent")).includes(lastWord);
  }, replyLimitMs, 200);
  const events = (await entryCounts(driver)).events - before.events;
  return { events, times: timed ? await replyTimes(driver, before) : null };
}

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

// Runs the road; with `timed`, prints the figures of both replies.
export async function streamingRoad(title, prefix, { timed }) {
  // The page's first reply: its first formula, highlighted code and table, whose first showing
  // would cost far more than later ones had the page not warmed its renderer up after its start.
  async function firstReply({ driver }) {
    const { events, times } = await sendAndWait(driver, replies.firstQuestion, "ВСЁ", timed);
    if (timed) print("first reply in a fresh page", events, times);
  }

  async function streamBigReply({ driver }) {
    const { events, times } = await sendAndWait(driver, "Расскажи всё про маяк", replies.lastWord, timed);
    if (timed) print(`a ${Buffer.byteLength(replies.bigReply())}-byte reply`, events, times);
    const message = await lastAssistant(driver);
    const shown = await message.findElement(hook("markdown")).getAttribute("textContent");
    if (!shown.includes(replies.lastWord)) throw new Error("the reply's end is missing");
    await message.findElement(By.css(".katex"));
    if (events < 500) throw new Error(`only ${events} events: the reply did not stream in small pieces`);
  }

  await road(title, prefix, [
    { name: "start", run: (c) => start(c, rules(), { chunkSize, chunkIntervalMs }) },
    { name: "add-provider", run: addProvider },
    { name: "pick-model", run: pickModel },
    { name: "first-reply", run: firstReply },
    { name: "stream-50kb", run: streamBigReply },
  ], {});
}
