// The chat list: a new chat, the search (titles and message text), the chats in their sections
// with the archive folded at the end, the settings button, and the footer the frame passes (the
// update notice and the account).
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { onCommand, runCommand } from "../shared/bus.js";
import { useEvent } from "../shared/hooks.js";
import { usePrefs } from "../shared/prefs.js";
import { chatRoute, navigate, parseRoute, useRoute } from "../shared/router.js";
import { nowSeconds } from "../shared/chats.js";
import { isAnswering, useAnswering } from "../chat/answering.js";
import { runningReply } from "../chat/runs.js";
import { updateChat } from "../chat/store.js";
import { ChatItem } from "./ChatItem.jsx";
import { chatSections } from "./sections.js";
import "./sidebar.css";

const searchDelay = 200;

// The chats of the list for the search text, loaded again when chats change.
function useChatList(query) {
  const [chats, setChats] = useState([]);
  const latest = useRef(0);
  const reload = () => {
    const ticket = ++latest.current;
    const q = query.trim();
    invoke("local_chats_list", q ? { q } : {})
      .then((list) => ticket === latest.current && setChats(Array.isArray(list) ? list : []))
      .catch(() => {});
  };
  useEffect(() => {
    const timer = setTimeout(reload, query ? searchDelay : 0);
    return () => clearTimeout(timer);
  }, [query]);
  useEvent("chats:changed", reload);
  useEffect(() => onCommand("chat-saved", () => reload()), [query]);
  return [chats, reload];
}

function Section({ section, children }) {
  return (
    <div class="chat-section">
      <div class="chat-section-title" title={section.path || section.title}>
        {section.color && <span class="group-dot" style={{ background: section.color }} />}
        {section.title}
      </div>
      {children}
    </div>
  );
}

export function Sidebar({ footer }) {
  const prefs = usePrefs();
  const route = parseRoute(useRoute());
  const openId = route.name === "chat" ? route.id : null;
  const [query, setQuery] = useState("");
  const [archiveOpen, setArchiveOpen] = useState(false);
  const [notice, setNotice] = useState(null);
  const [chats, reload] = useChatList(query);
  const search = useRef(null);
  const groups = (prefs && Array.isArray(prefs.groups) && prefs.groups) || [];
  const answering = useAnswering();

  useEffect(
    () =>
      onCommand("search", () => {
        search.current?.focus();
        search.current?.select();
      }),
    [],
  );

  const change = (id, fields) =>
    updateChat(id, { fields }).catch((error) => setNotice(`Чат не сохранён: ${errorText(error)}`));

  async function remove(id) {
    runningReply(id)?.stop();
    try {
      await invoke("local_chat_delete", { id });
    } catch (error) {
      setNotice(`Чат не удалён: ${errorText(error)}`);
    }
    if (id === openId) navigate("/");
    reload();
  }

  const actionsFor = (chat) => ({
    togglePin: () => change(chat.id, { pinned: !chat.pinned }),
    rename: (title) => change(chat.id, { title }),
    moveTo: (group) => change(chat.id, { group: group || null }),
    toggleArchive: () => change(chat.id, { archived: !chat.archived }),
    remove: () => remove(chat.id),
  });

  const item = (chat) => (
    <ChatItem
      key={chat.id}
      chat={chat}
      open={chat.id === openId}
      answering={isAnswering(answering, chat.id)}
      groups={groups}
      actions={actionsFor(chat)}
      onOpen={(id) => navigate(chatRoute(id))}
    />
  );

  const { sections, archived } = chatSections(chats, prefs, nowSeconds());
  return (
    <aside class="sidebar">
      <div class="sidebar-top" data-velmo-drag-region="">
        <button
          type="button"
          class="icon-button"
          data-test="new-chat"
          title="Новый чат"
          onClick={() => {
            navigate("/");
            runCommand("focus-composer");
          }}
        >
          <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
            <path d="M12 5v14M5 12h14" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" />
          </svg>
        </button>
      </div>
      <div class="sidebar-search">
        <input
          ref={search}
          type="search"
          class="field"
          data-test="chat-search"
          placeholder="Поиск по чатам"
          value={query}
          onInput={(event) => setQuery(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Escape" && query) {
              event.preventDefault();
              setQuery("");
            }
          }}
        />
      </div>
      {notice && (
        <div class="sidebar-notice error-text" onClick={() => setNotice(null)}>
          {notice}
        </div>
      )}
      <nav class="chat-list">
        {sections.map((section) => (
          <Section key={section.key} section={section}>
            {section.chats.map(item)}
          </Section>
        ))}
        {sections.length === 0 && archived.length === 0 && (
          <div class="chat-list-empty">{query.trim() ? "Ничего не найдено" : "Чатов пока нет"}</div>
        )}
        {archived.length > 0 && (
          <div class="chat-section archive">
            <button type="button" class="chat-section-title archive-toggle" onClick={() => setArchiveOpen(!archiveOpen)}>
              Архив ({archived.length}) <span class="chevron">{archiveOpen ? "▴" : "▾"}</span>
            </button>
            {archiveOpen && archived.map(item)}
          </div>
        )}
      </nav>
      <div class="sidebar-foot">
        <button
          type="button"
          class="sidebar-settings"
          data-test="open-settings"
          onClick={() => navigate("/settings/general")}
        >
          <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true">
            <circle cx="12" cy="12" r="3" fill="none" stroke="currentColor" stroke-width="1.8" />
            <path
              d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"
              stroke="currentColor"
              stroke-width="1.8"
              stroke-linecap="round"
            />
          </svg>
          Настройки
        </button>
        {footer}
      </div>
    </aside>
  );
}
