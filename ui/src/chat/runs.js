// Replies being streamed, one per chat at most, kept apart from the chat view so that a reply
// goes on (and is stored when it ends) while another chat is open, and a view opened again
// shows it.
//
// The channel's messages are only queued; one animation frame applies all the queued events and
// tells the view once. Performance entries for the page's tests: a mark "velmo:event" per
// channel message and a measure "velmo:frame" per frame's work (events applied, view rendered);
// both are cleared when the next reply starts.
import { Channel, errorText, invoke } from "../shared/api.js";
import { newId } from "../shared/chats.js";
import { setAnswering } from "./answering.js";
import { applyEvents, emptyReply, finalStatus, replyMessage } from "./reply.js";
import { updateChat } from "./store.js";

const runs = new Map();

// How long after the closing event the reply is stored even when no frame comes (a hidden
// window gets none).
const closingWait = 250;

// How long a reply waits with nothing arriving before the view says that the provider is silent.
export const silenceWait = 10000;

export function runningReply(chatId) {
  return runs.get(chatId) || null;
}

// The frame's measure runs from a mark of its own, which goes again at once.
function measureFrame() {
  performance.measure("velmo:frame", "velmo:frame-start");
  performance.clearMarks("velmo:frame-start");
}

class ReplyRun {
  // `chat`: the chat as saved with `message` (the assistant's, status "streaming") at its end.
  constructor(chat, message, request) {
    this.chatId = chat.id;
    this.chat = chat;
    this.base = message;
    this.message = message;
    this.request = { ...request, requestId: newId() };
    this.reply = emptyReply();
    this.queue = [];
    this.frame = 0;
    this.timer = 0;
    this.stopped = false;
    this.finished = false;
    this.saved = null; // the chat as stored at the end
    this.saveError = null;
    this.waiting = false; // nothing arrived for `silenceWait`
    this.silence = 0;
    this.listeners = new Set();
  }

  // Starts the wait for the next message of the channel again.
  listenForSilence() {
    clearTimeout(this.silence);
    this.silence = setTimeout(() => {
      if (this.finished) return;
      this.waiting = true;
      this.publish();
    }, silenceWait);
  }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  publish() {
    for (const listener of [...this.listeners]) listener(this);
  }

  start() {
    performance.clearMarks("velmo:event");
    performance.clearMeasures("velmo:frame");
    this.channel = new Channel((event) => this.receive(event));
    this.listenForSilence();
    invoke("llm_chat", { ...this.request, onEvent: this.channel }).catch((error) => {
      this.queue.push({ type: "error", message: errorText(error) });
      this.finish();
    });
  }

  receive(event) {
    performance.mark("velmo:event");
    this.queue.push(event);
    // The view hears of it at the frame that applies the event.
    this.waiting = false;
    this.listenForSilence();
    if (!this.frame) this.frame = requestAnimationFrame(() => this.onFrame());
    if (event && (event.type === "done" || event.type === "error") && !this.timer) {
      this.timer = setTimeout(() => this.finish(), closingWait);
    }
  }

  apply() {
    if (this.queue.length === 0) return;
    const events = this.queue;
    this.queue = [];
    this.reply = applyEvents(this.reply, events);
    this.message = replyMessage(this.base, this.reply);
  }

  onFrame() {
    this.frame = 0;
    if (this.finished) return;
    performance.mark("velmo:frame-start");
    this.apply();
    if (this.reply.end) {
      this.finish();
    } else {
      this.publish();
    }
    // The view renders in a microtask queued before this one.
    queueMicrotask(measureFrame);
  }

  // The stop button: the text so far is kept.
  stop() {
    if (this.finished) return;
    this.stopped = true;
    invoke("llm_cancel", { requestId: this.request.requestId }).catch(() => {});
    this.finish();
  }

  finish() {
    if (this.finished) return;
    this.finished = true;
    if (this.frame) cancelAnimationFrame(this.frame);
    clearTimeout(this.timer);
    clearTimeout(this.silence);
    this.waiting = false;
    this.channel?.close();
    this.apply();
    if (runs.get(this.chatId) === this) {
      runs.delete(this.chatId);
      setAnswering("reply", this.chatId, false);
    }
    const { status, error } = finalStatus(this.reply, this.stopped);
    this.message = replyMessage(this.base, this.reply, status, error);
    this.publish();
    const message = this.message;
    updateChat(this.chatId, { messages: [message] })
      .then((saved) => {
        this.saved = saved;
      })
      .catch((saveError) => {
        this.saveError = `Ответ не сохранён: ${errorText(saveError)}`;
      })
      .finally(() => this.publish());
  }
}

// Starts the reply `message` of `chat` (both already saved): request {providerId, model,
// messages, options}.
export function startReply(chat, message, request) {
  runs.get(chat.id)?.stop();
  const run = new ReplyRun(chat, message, request);
  runs.set(chat.id, run);
  setAnswering("reply", chat.id, true);
  run.start();
  return run;
}
