// The interface's way to the back end. The shell puts only a raw channel into the page,
// window.__velmoIpc { post(text), listen(handler) }; this module builds on it:
//   invoke(cmd, args, options)  a command; resolves with its value, rejects with its error
//   listen(event, handler)      the back end's events; resolves with a function that unlistens
//   emit / emitTo               events from the page to pages (never to the back end)
//   Channel                     a channel for one call (streams and late replies)
// and the drag regions: a press on an element with the attribute data-velmo-drag-region moves
// the window, a double press toggles its maximized state.
//
// Messages to the back end: {"id", "cmd", "payload"} or {"id", "cmd", "raw" (Base64), "headers"}.
// Messages from it: {"kind": "answer", "id", "ok", "value" | "error"},
// {"kind": "event", "event", "payload"}, {"kind": "channel", "channel", "message"}.

const ipc = window.__velmoIpc;

const calls = new Map();
const channels = new Map();
const listeners = new Map();
let nextCallId = 1;
let nextChannelId = 1;
let nextListenerId = 1;

function receive(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (message.kind === "answer") {
    const call = calls.get(message.id);
    if (!call) return;
    calls.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
  } else if (message.kind === "event") {
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) handler({ event: message.event, payload: message.payload });
  } else if (message.kind === "channel") {
    const channel = channels.get(message.channel);
    if (channel) channel.onmessage(message.message);
  }
}

if (ipc) ipc.listen(receive);

function base64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function rawBytes(args) {
  if (args instanceof ArrayBuffer) return new Uint8Array(args);
  if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
  return null;
}

// A channel made by the page for one call. Pass it as an argument; its messages arrive at
// onmessage in the order the back end sent them.
export class Channel {
  constructor(onmessage) {
    this.id = `c${nextChannelId++}`;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this);
  }

  // Stops receiving; later messages of this channel are dropped.
  close() {
    channels.delete(this.id);
  }

  toJSON() {
    return { $channel: this.id };
  }
}

// Calls a command with an object of arguments, or with raw bytes (an ArrayBuffer or a typed
// array) and options.headers.
export function invoke(cmd, args = {}, options = {}) {
  return new Promise((resolve, reject) => {
    if (!ipc) {
      reject("the shell's command channel is missing");
      return;
    }
    const id = nextCallId++;
    const message = { id, cmd };
    const bytes = rawBytes(args);
    if (bytes) {
      message.raw = base64(bytes);
      message.headers = options.headers ?? {};
    } else {
      message.payload = args;
    }
    calls.set(id, { resolve, reject });
    try {
      ipc.post(JSON.stringify(message));
    } catch (error) {
      calls.delete(id);
      reject(String(error));
    }
  });
}

export function unlisten(event, listenerId) {
  const handlers = listeners.get(event);
  if (!handlers) return;
  handlers.delete(listenerId);
  if (handlers.size === 0) listeners.delete(event);
}

// Calls handler({event, payload}) for every event of this name that reaches the page.
export async function listen(event, handler) {
  const listenerId = nextListenerId++;
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(listenerId, handler);
  return () => unlisten(event, listenerId);
}

export function emit(event, payload = null) {
  return invoke("plugin:event|emit", { event, payload });
}

export function emitTo(target, event, payload = null) {
  return invoke("plugin:event|emit_to", { target, event, payload });
}

export const dragRegionAttribute = "data-velmo-drag-region";

document.addEventListener("mousedown", (event) => {
  const target = event.target;
  if (event.button !== 0 || !target || typeof target.hasAttribute !== "function") return;
  if (!target.hasAttribute(dragRegionAttribute)) return;
  event.preventDefault();
  const command = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
  invoke(command).catch(() => {});
});
