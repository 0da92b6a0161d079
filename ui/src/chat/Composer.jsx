// The field for the next message: Enter sends, Shift+Enter starts a new line; files come from
// the panel, the clipboard or a drop (the chat view passes its own list). While a reply streams,
// the send button becomes a stop button; while the agent works (`steer`), a message still goes: as
// one that waits for the next turn (`queue`, the preference's default) or as an addition to the
// running reply (the chat view queues one with files all the same); Escape in the field stops the
// reply.
// `tools`: the controls under the field. `waiting`: the reply has had nothing from the provider
// for a while (said beside the stop button). "/" and a partial name open the suggestions of
// slash commands and skills of the chat's folder `cwd`: the arrows move, Enter or Tab pick, Escape
// closes them.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { onCommand } from "../shared/bus.js";
import { chatSlashLists } from "./commandLists.js";
import { AttachmentView } from "./MessageList.jsx";
import { ReplyWaiting } from "./ReplyError.jsx";
import { slashSuggestions, typingSlashName } from "./slash.js";
import { SlashMenu } from "./SlashMenu.jsx";

function grow(area) {
  area.style.height = "auto";
  area.style.height = `${area.scrollHeight}px`;
}

// The suggestions for the field's text, asked again at each change: {items, index} or null.
// `close` hides them until the text changes.
function useSlashMenu(text, cwd) {
  const [menu, setMenu] = useState(null);
  const latest = useRef(0);
  useEffect(() => {
    const ticket = ++latest.current;
    if (!typingSlashName(text)) {
      setMenu(null);
      return;
    }
    chatSlashLists.get(cwd).then((lists) => {
      if (ticket !== latest.current) return;
      const items = slashSuggestions(text, lists);
      setMenu(items.length ? { items, index: 0 } : null);
    });
  }, [text, cwd]);
  const close = () => {
    latest.current += 1;
    setMenu(null);
  };
  return [menu, setMenu, close];
}

export function Composer({ attachments, streaming, steer = false, queue = false, waiting = false, canSend, onSend, onStop, tools = null, cwd = null }) {
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const field = useRef(null);
  const [menu, setMenu, closeMenu] = useSlashMenu(text, cwd);

  useLayoutEffect(() => {
    if (field.current) grow(field.current);
  }, [text]);

  useEffect(() => {
    field.current?.focus();
    const offs = [
      onCommand("focus-composer", () => field.current?.focus()),
      onCommand("attach", () => attachments.pick()),
      onCommand("screenshot", () => attachments.screenshot()),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const empty = !text.trim() && attachments.files.length === 0;
  const steering = streaming && steer;
  const ready =
    canSend && (!streaming || steering) && !sending && !empty && attachments.pending === 0;

  async function send() {
    if (!ready) return;
    setSending(true);
    const sent = await onSend(text, attachments.files);
    setSending(false);
    if (sent) {
      setText("");
      attachments.clear();
    }
    field.current?.focus();
  }

  function pick(item) {
    closeMenu();
    setText(`/${item.name} `);
    field.current?.focus();
  }

  // The suggestions' keys; true when one was taken.
  function menuKey(event) {
    if (!menu || event.isComposing) return false;
    const count = menu.items.length;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      const step = event.key === "ArrowDown" ? 1 : count - 1;
      setMenu({ ...menu, index: (menu.index + step) % count });
    } else if ((event.key === "Enter" && !event.shiftKey) || event.key === "Tab") {
      pick(menu.items[menu.index]);
    } else if (event.key === "Escape") {
      closeMenu();
    } else {
      return false;
    }
    event.preventDefault();
    return true;
  }

  function onKeyDown(event) {
    if (menuKey(event)) return;
    // Escape stops the reply that streams (it stays, marked as stopped).
    if (event.key === "Escape" && streaming && !event.isComposing) {
      event.preventDefault();
      onStop();
      return;
    }
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send();
    }
  }

  function onPaste(event) {
    const files = event.clipboardData?.files;
    if (files && files.length > 0) {
      event.preventDefault();
      attachments.addFiles(files);
    }
  }

  return (
    <div class="composer">
      {menu && <SlashMenu items={menu.items} index={menu.index} onPick={pick} onHover={(index) => setMenu({ ...menu, index })} />}
      {(attachments.files.length > 0 || attachments.pending > 0) && (
        <div class="attachments composer-attachments">
          {attachments.files.map((file) => (
            <AttachmentView key={file.path} file={file} onRemove={attachments.remove} />
          ))}
          {attachments.pending > 0 && <div class="attachment pending">Загрузка…</div>}
        </div>
      )}
      <div class="composer-row">
        <button type="button" class="icon-button" data-test="attach" title="Прикрепить файлы" onClick={() => attachments.pick()}>
          <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
            <path
              d="M16.5 6.5 8.9 14.1a2 2 0 0 0 2.8 2.8l7.4-7.4a4 4 0 0 0-5.7-5.7L6 11.2a6 6 0 0 0 8.5 8.5l6-6"
              fill="none"
              stroke="currentColor"
              stroke-width="1.8"
              stroke-linecap="round"
            />
          </svg>
        </button>
        <textarea
          ref={field}
          class="composer-field"
          data-test="composer"
          rows={1}
          placeholder={steering ? (queue ? "Следующее сообщение — уйдёт после ответа…" : "Дополнить задачу…") : "Напишите сообщение…"}
          value={text}
          onInput={(event) => setText(event.currentTarget.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        {(!streaming || steering) && (
          <button
            type="button"
            class="send-button"
            data-test="send"
            title={steering ? (queue ? "В очередь" : "Дополнить") : "Отправить"}
            disabled={!ready}
            onClick={send}
          >
            <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
              <path d="M12 19V5M5 12l7-7 7 7" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" />
            </svg>
          </button>
        )}
        {streaming && waiting && <ReplyWaiting />}
        {streaming && (
          <button type="button" class="send-button stop" data-test="stop" title="Остановить" onClick={onStop}>
            <svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true">
              <rect x="5" y="5" width="14" height="14" rx="2" fill="currentColor" />
            </svg>
          </button>
        )}
      </div>
      {tools}
    </div>
  );
}
