// What the agent's roads share: the fake provider (tests/support/fake_provider) started with a
// scripted reply per model request behind the title front of provider_front.mjs, the stored chat,
// and the tool calls and their requests as the agent view shows them.
import fs from "node:fs";
import path from "node:path";
import { choose, click, find, HANG_MS, hook, paths, startProcess, type, waitFor } from "./harness.mjs";
import { startFront } from "./provider_front.mjs";
import { openSettings } from "./steps.mjs";

// Starts the provider with the script {replies, key, models}; its request bodies go to
// <session>/bodies. Sets `c.front` and `c.providerUrl` (the address the user types).
export async function startScriptedProvider(c, name, script, title) {
  const bodies = path.join(paths.session, "bodies");
  fs.mkdirSync(bodies, { recursive: true });
  const file = path.join(paths.session, `${name}-script.json`);
  fs.writeFileSync(file, JSON.stringify(script));
  const provider = startProcess("fake-provider", paths.fakeProvider, [file, bodies]);
  const [, base] = await provider.waitForOutput(/^provider (\S+)$/m);
  c.front = await startFront(new URL(base).origin, title);
  c.providerUrl = `http://127.0.0.1:${c.front.address().port}/v1`;
}

// Adds the started provider in the settings under `name`, with `model` chosen, and gives its id.
export async function addScriptedProvider({ driver, providerUrl }, name, key, model) {
  await openSettings(driver, "providers");
  await click(driver, "provider-add");
  await type(driver, "provider-name", name);
  await choose(driver, "provider-format", "openai");
  await type(driver, "provider-base-url", providerUrl);
  await type(driver, "provider-key", key);
  await click(driver, "provider-test");
  const chosen = await find(driver, "provider-model", `[data-model="${model}"]`, HANG_MS, false);
  if (!(await chosen.isSelected())) await chosen.click();
  await click(driver, "provider-save");
  return (await find(driver, "provider-item")).getAttribute("data-id");
}

// The chat's file as stored, empty while there is none.
export const storedChat = (id) => {
  const file = path.join(process.env.VELMO_HOME, "chats", `${id}.jsonl`);
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
};

export const callElement = (driver, id) => find(driver, "tool-call", `[data-id="${id}"]`);

export async function callState(driver, id) {
  const [element] = await driver.findElements(hook("tool-call", `[data-id="${id}"]`));
  return element ? element.getAttribute("data-state") : null;
}

export const waitForCallState = (driver, id, state) =>
  waitFor(`the call ${id} to be ${state}`, async () => (await callState(driver, id)) === state);

// A call that runs to its end without an error; a failed one fails the step with its result.
export async function waitForCallDone(driver, id) {
  const state = await waitFor(`the call ${id} to end`, async () => {
    const now = await callState(driver, id);
    return now === "done" || now === "error" ? now : null;
  });
  if (state === "error") {
    throw new Error(`the call ${id} failed: ${await (await callElement(driver, id)).getAttribute("textContent")}`);
  }
}

// The request waiting inside the call `id`.
export const askOf = (driver, id) => find(driver, "agent-ask", `[data-id="${id}"]`);

// Presses the request's button and waits for the request to go.
export async function answerAsk(driver, id, button) {
  const ask = await askOf(driver, id);
  await (await ask.findElement(hook(button))).click();
  await waitFor(`the request of ${id} to go`, async () => (await driver.findElements(hook("agent-ask", `[data-id="${id}"]`))).length === 0);
}
