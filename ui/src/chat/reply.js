// A reply as its stream events build it, the stored message it ends as, and what an llm_chat
// request is made of. Plain functions: no page, no back end.

export function emptyReply() {
  return { content: "", reasoning: "", signature: "", server: [], sources: [], usage: null, context: null, end: null };
}

// Applies a frame's events to a reply; returns a new reply (the given one is left as it was).
// `end` becomes {status: "done", stopReason} or {status: "error", error} at the closing event.
export function applyEvents(reply, events) {
  const next = { ...reply };
  for (const event of events) {
    if (!event || typeof event.type !== "string" || next.end) continue;
    switch (event.type) {
      case "delta":
        next.content += event.text || "";
        break;
      case "reasoning":
        next.reasoning += event.text || "";
        break;
      case "recast": {
        // Everything shown so far was reasoning.
        const text = event.text || "";
        next.reasoning += text;
        next.content = next.content.startsWith(text) ? next.content.slice(text.length) : "";
        break;
      }
      case "signature":
        next.signature = event.signature || "";
        break;
      case "server":
        if (event.block !== undefined) next.server = [...next.server, event.block];
        break;
      case "sources":
        if (Array.isArray(event.items)) next.sources = [...next.sources, ...event.items];
        break;
      case "usage":
        next.usage = { input: Number(event.input) || 0, output: Number(event.output) || 0 };
        break;
      case "context":
        next.context = Number(event.tokens) || 0;
        break;
      case "done":
        next.end = { status: "done", stopReason: event.stopReason ?? null };
        break;
      case "error":
        next.end = { status: "error", error: typeof event.message === "string" && event.message ? event.message : "ошибка ответа" };
        break;
      default:
        break;
    }
  }
  return next;
}

// The content blocks kept with a reply so that the next request can send them back: a signed
// thinking block and the provider's own blocks. None when the reply has neither.
export function replyBlocks(reply) {
  if (!reply.signature && reply.server.length === 0) return [];
  const blocks = [];
  if (reply.signature) blocks.push({ type: "thinking", thinking: reply.reasoning, signature: reply.signature });
  blocks.push(...reply.server);
  if (reply.content) blocks.push({ type: "text", text: reply.content });
  return blocks;
}

// The assistant message as the reply leaves it: while it streams, or with its final status
// ("done", "stopped", "error"; `error` the text shown for an error).
export function replyMessage(message, reply, status = "streaming", error = null) {
  const out = { ...message, content: reply.content, reasoning: reply.reasoning, status, sources: reply.sources, blocks: replyBlocks(reply) };
  if (reply.usage) out.usage = reply.usage;
  else delete out.usage;
  if (status === "error") out.error = error || "ошибка ответа";
  else delete out.error;
  return out;
}

// The status a reply ends with: the stop button's press wins over whatever closing event came.
export function finalStatus(reply, stopped) {
  if (stopped) return { status: "stopped", error: null };
  if (reply.end && reply.end.status === "error") return { status: "error", error: reply.end.error };
  return { status: "done", error: null };
}

// The messages of an llm_chat request for the chat's history: the user's messages and the
// replies that were done or stopped, each as {role, content, attachments, blocks}.
export function requestMessages(messages) {
  const out = [];
  for (const message of messages || []) {
    if (message.role === "user") {
      out.push({ role: "user", content: message.content || "", attachments: message.attachments || [], blocks: [] });
    } else if (message.role === "assistant" && (message.status === "done" || message.status === "stopped")) {
      out.push({ role: "assistant", content: message.content || "", attachments: [], blocks: message.blocks || [] });
    }
  }
  return out;
}

// The request options from the preference `toggles`.
export function requestOptions(prefs) {
  const toggles = (prefs && prefs.toggles) || {};
  return { reasoning: toggles.thinking === true, webSearch: toggles.webSearch === true };
}

// The files of a message as the title request names them.
export function titleFiles(attachments) {
  return (attachments || []).map((file) => {
    const mime = file.mime || "";
    const kind = ["image", "audio", "video"].find((k) => mime.startsWith(`${k}/`));
    return { name: file.name || "", type: kind || "doc" };
  });
}
