// The messages of a chat: the user's with their files, the model's as Markdown with the
// reasoning apart, its error or the mark of a stopped reply.
import { Component } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { Markdown, onMarkdownClick } from "../markdown/Markdown.jsx";
import { AgentReply } from "./AgentReply.jsx";
import { AttachmentView } from "./Attachment.jsx";
import { isAgentReply } from "./agent.js";
import { Reasoning } from "./Reasoning.jsx";
import { ReplyError } from "./ReplyError.jsx";

export { AttachmentView };

function Sources({ items }) {
  return (
    <div class="sources" onClick={onMarkdownClick}>
      {items.map((item, i) => (
        <a key={i} href={item.url} title={item.url}>
          {item.title || item.url}
        </a>
      ))}
    </div>
  );
}

function UserMessage({ message }) {
  return (
    <div class="message user" data-test="message" data-role="user" data-status={message.status}>
      {message.attachments?.length > 0 && (
        <div class="attachments">
          {message.attachments.map((file) => (
            <AttachmentView key={file.path} file={file} />
          ))}
        </div>
      )}
      {message.content && <div class="user-text">{message.content}</div>}
    </div>
  );
}

// `live`: the reply is streaming in this page (a stored "streaming" reply without one was cut off).
// `providerId`: the provider that answered, where known.
function AssistantMessage({ message, live, showReasoning, providerId }) {
  const streaming = live && message.status === "streaming";
  const cut = !live && message.status === "streaming";
  return (
    <div class="message assistant" data-test="message" data-role="assistant" data-status={message.status}>
      {showReasoning && message.reasoning && (
        <Reasoning text={message.reasoning} streaming={streaming} answering={!!message.content} />
      )}
      {message.content ? (
        <Markdown text={message.content} streaming={streaming} />
      ) : (
        streaming && !message.reasoning && <div class="typing" aria-label="Печатает" />
      )}
      {message.status === "error" && <ReplyError error={message.error} providerId={providerId} />}
      {(message.status === "stopped" || cut) && <div class="message-mark">Остановлено</div>}
      {message.sources?.length > 0 && <Sources items={message.sources} />}
    </div>
  );
}

// A message is rendered again only when it changes. `agent`: the live state of the agent's reply
// when this message is the one running.
class Message extends Component {
  shouldComponentUpdate(next) {
    return (
      next.message !== this.props.message ||
      next.live !== this.props.live ||
      next.agent !== this.props.agent ||
      next.showReasoning !== this.props.showReasoning ||
      next.providerId !== this.props.providerId ||
      next.cwd !== this.props.cwd
    );
  }

  render({ chatId, message, live, agent, showReasoning, onNotice, providerId, cwd }) {
    if (message.role === "user") return <UserMessage message={message} />;
    if (message.role !== "assistant") return null;
    if (agent || isAgentReply(message)) {
      return (
        <AgentReply
          chatId={chatId}
          message={message}
          live={agent}
          showReasoning={showReasoning}
          onNotice={onNotice}
          providerId={providerId}
          cwd={cwd}
        />
      );
    }
    return <AssistantMessage message={message} live={live} showReasoning={showReasoning} providerId={providerId} />;
  }
}

// Follows the end of the list while the reader is there. `agent`: the running agent reply's
// state ({msgId, asks, outputs, running}), if any. `provider`: the chat's {providerId, model};
// a reply of that model came from that provider. `cwd`: the chat's project folder, which the agent's
// calls show their paths relative to. A reader who scrolled up while a reply arrives below gets the
// "↓" button, which goes back to the end and follows it again.
export function MessageList({ chatId, messages, liveId, agent, prefs, onNotice, provider = null, cwd = "" }) {
  const scroller = useRef(null);
  const atEnd = useRef(true);
  const [away, setAway] = useState(false);
  useLayoutEffect(() => {
    const element = scroller.current;
    if (element && atEnd.current) element.scrollTop = element.scrollHeight;
  });
  const onScroll = () => {
    const element = scroller.current;
    atEnd.current = element.scrollHeight - element.scrollTop - element.clientHeight < 48;
    setAway(!atEnd.current);
  };
  const toEnd = () => {
    const element = scroller.current;
    if (!element) return;
    atEnd.current = true;
    setAway(false);
    element.scrollTop = element.scrollHeight;
  };
  const arriving = away && (liveId != null || !!agent);
  const showReasoning = !prefs || prefs.showReasoning !== false;
  const classes = ["messages"];
  if (prefs?.codeWrap) classes.push("code-wrap");
  if (!prefs || prefs.codeLineNumbers !== false) classes.push("code-numbers");
  const fontSize = prefs && Number(prefs.codeFontSize) > 0 ? `${prefs.codeFontSize}px` : undefined;
  return (
    <div class="messages-frame">
      <div class={classes.join(" ")} ref={scroller} onScroll={onScroll} style={fontSize ? { "--code-font-size": fontSize } : undefined}>
        <div class="messages-column">
          {messages.map((message) => (
            <Message
              key={message.id}
              chatId={chatId}
              message={message}
              live={message.id === liveId}
              agent={agent && agent.msgId === message.id ? agent : null}
              showReasoning={showReasoning}
              onNotice={onNotice}
              providerId={provider && message.model === provider.model ? provider.providerId : null}
              cwd={cwd}
            />
          ))}
        </div>
      </div>
      {arriving && (
        <button type="button" class="to-end" data-test="to-end" title="К концу ответа" aria-label="К концу ответа" onClick={toEnd}>
          ↓
        </button>
      )}
    </div>
  );
}
