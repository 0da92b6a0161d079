// A fake back end behind the page's raw channel, for tests of modules that call commands: each
// command is answered by its handler (a thrown text is the command's error), a reply command's
// value arrives on its channel, and every call is recorded. Import it before the page's modules.
const calls = [];
let deliver = null;
let handlers = {};

globalThis.document ??= { addEventListener() {}, removeEventListener() {} };
globalThis.window = {
  __velmoIpc: {
    post(text) {
      const message = JSON.parse(text);
      calls.push({ cmd: message.cmd, args: message.payload });
      queueMicrotask(() => answer(message));
    },
    listen(handler) {
      deliver = (message) => handler(JSON.stringify(message));
    },
  },
};

async function answer({ id, cmd, payload }) {
  const handler = handlers[cmd];
  const reply = payload && payload.reply && payload.reply.$channel;
  let outcome;
  try {
    outcome = { ok: true, value: handler ? await handler(payload) : null };
  } catch (error) {
    outcome = { ok: false, error: String(error) };
  }
  if (reply) {
    deliver({ kind: "answer", id, ok: true, value: null });
    deliver({ kind: "channel", channel: reply, message: outcome });
  } else {
    deliver({ kind: "answer", id, ...outcome });
  }
}

// Sets the handlers (command name → function of the arguments) and forgets the recorded calls.
export function fakeShell(next) {
  handlers = next;
  calls.length = 0;
}

// The recorded calls of one command, their arguments without the reply channel.
export function callsOf(cmd) {
  return calls
    .filter((call) => call.cmd === cmd)
    .map((call) => {
      const { reply, ...args } = call.args ?? {};
      return args;
    });
}

export function emitEvent(event, payload) {
  deliver({ kind: "event", event, payload });
}

// A message on a page-made channel ({$channel} as the call's arguments hold it).
export function emitChannel(channel, message) {
  deliver({ kind: "channel", channel: channel.$channel, message });
}
