// The page wrapper ui/src/ipc.js against a fake raw channel: what it posts for calls,
// raw bytes, channels and drag regions, and how it hands answers, events and channel messages on.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const posted = [];
let deliver = null;
let mousedown = null;
globalThis.window = {
  __velmoIpc: {
    post: (text) => posted.push(JSON.parse(text)),
    listen: (handler) => {
      deliver = (message) => handler(JSON.stringify(message));
    },
  },
};
globalThis.document = {
  addEventListener: (type, handler) => {
    if (type === "mousedown") mousedown = handler;
  },
};

// Loaded from its text as a module: outside a package that says so, older Node versions would read
// a ".js" file as CommonJS.
const source = readFileSync(process.argv[2], "utf8");
const ipc = await import(`data:text/javascript;base64,${Buffer.from(source).toString("base64")}`);
assert.ok(deliver, "the wrapper sets the page's receiver");

// A call and its answer, by id.
const status = ipc.invoke("git_status", { root: "/src" });
assert.deepEqual(posted.at(-1), { id: 1, cmd: "git_status", payload: { root: "/src" } });
const failing = ipc.invoke("settings_get");
deliver({ kind: "answer", id: 2, ok: false, error: "нет доступа" });
deliver({ kind: "answer", id: 1, ok: true, value: { branch: "main" } });
assert.deepEqual(await status, { branch: "main" });
await assert.rejects(failing, (error) => error === "нет доступа");

// Raw bytes with headers.
void ipc.invoke("upload_data", new Uint8Array([0, 1, 255]), { headers: { "x-name": "a%20b.png" } });
assert.deepEqual(posted.at(-1), { id: 3, cmd: "upload_data", raw: "AAH/", headers: { "x-name": "a%20b.png" } });

// A channel is passed as a reference and receives its messages in order.
const received = [];
const channel = new ipc.Channel((message) => received.push(message));
void ipc.invoke("llm_chat", { requestId: "r", onEvent: channel });
assert.deepEqual(posted.at(-1).payload.onEvent, { $channel: channel.id });
for (let i = 0; i < 5; i++) deliver({ kind: "channel", channel: channel.id, message: i });
deliver({ kind: "channel", channel: "other", message: "not ours" });
assert.deepEqual(received, [0, 1, 2, 3, 4]);
channel.close();
deliver({ kind: "channel", channel: channel.id, message: 5 });
assert.equal(received.length, 5);

// Events reach the listeners of their name until they unlisten.
const heard = [];
const stop = await ipc.listen("auth:changed", (event) => heard.push(event));
deliver({ kind: "event", event: "auth:changed", payload: { signedIn: true } });
deliver({ kind: "event", event: "agent", payload: 1 });
stop();
deliver({ kind: "event", event: "auth:changed", payload: { signedIn: false } });
assert.deepEqual(heard, [{ event: "auth:changed", payload: { signedIn: true } }]);

void ipc.emit("agent", { type: "end" });
assert.deepEqual(posted.at(-1).cmd, "plugin:event|emit");
assert.deepEqual(posted.at(-1).payload, { event: "agent", payload: { type: "end" } });

// Drag regions.
const region = { hasAttribute: (name) => name === "data-velmo-drag-region" };
const plain = { hasAttribute: () => false };
let prevented = 0;
const press = (target, detail, button = 0) =>
  mousedown({ target, detail, button, preventDefault: () => prevented++ });
const before = posted.length;
press(plain, 1);
press(region, 1, 2);
assert.equal(posted.length, before);
press(region, 1);
assert.equal(posted.at(-1).cmd, "plugin:window|start_dragging");
press(region, 2);
assert.equal(posted.at(-1).cmd, "plugin:window|internal_toggle_maximize");
assert.equal(prevented, 2);

console.log("ipc.js: all checks passed");
