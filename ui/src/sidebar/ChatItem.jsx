// One chat of the list, with its menu: pin, rename, group, archive, delete.
import { useEffect, useRef, useState } from "preact/hooks";
import { useDismiss } from "../shared/hooks.js";
import { moveInMenu } from "../shared/menu_keys.js";

function RenameField({ title, onDone }) {
  const [value, setValue] = useState(title);
  const field = useRef(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (save) => onDone(save && value.trim() && value.trim() !== title ? value.trim() : null);
  return (
    <input
      ref={field}
      class="field chat-rename"
      value={value}
      onInput={(event) => setValue(event.currentTarget.value)}
      onKeyDown={(event) => {
        if (event.key === "Enter") finish(true);
        if (event.key === "Escape") finish(false);
      }}
      onBlur={() => finish(true)}
    />
  );
}

// The arrow keys move through the menu, Enter chooses, Escape closes it.
function ChatMenu({ chat, groups, actions, onClose }) {
  const box = useDismiss(true, onClose);
  const [confirming, setConfirming] = useState(false);
  useEffect(() => {
    box.current?.querySelector("button")?.focus();
  }, [confirming]);
  const keys = (event) => moveInMenu(event, box.current);
  const run = (action) => () => {
    onClose();
    action();
  };
  if (confirming) {
    return (
      <div class="chat-menu" role="menu" ref={box} onKeyDown={keys}>
        <div class="chat-menu-note">Удалить чат «{chat.title || "Новый чат"}»? Его не вернуть.</div>
        <button type="button" class="chat-menu-item danger" onClick={run(actions.remove)}>
          Удалить
        </button>
        <button type="button" class="chat-menu-item" onClick={onClose}>
          Отмена
        </button>
      </div>
    );
  }
  return (
    <div class="chat-menu" role="menu" ref={box} onKeyDown={keys}>
      <button type="button" class="chat-menu-item" onClick={run(actions.togglePin)}>
        {chat.pinned ? "Открепить" : "Закрепить"}
      </button>
      <button type="button" class="chat-menu-item" onClick={run(actions.rename)}>
        Переименовать
      </button>
      {groups.length > 0 && (
        <>
          <div class="chat-menu-label">Группа</div>
          {groups.map((group) => (
            <button
              type="button"
              key={group.id}
              class={`chat-menu-item ${chat.group === group.id ? "current" : ""}`}
              onClick={run(() => actions.moveTo(group.id))}
            >
              <span class="group-dot" style={{ background: group.color || "var(--fg-faint)" }} />
              {group.name}
            </button>
          ))}
          {chat.group && (
            <button type="button" class="chat-menu-item" onClick={run(() => actions.moveTo(null))}>
              Без группы
            </button>
          )}
        </>
      )}
      <button type="button" class="chat-menu-item" onClick={run(actions.toggleArchive)}>
        {chat.archived ? "Вернуть из архива" : "В архив"}
      </button>
      <button type="button" class="chat-menu-item danger" onClick={() => setConfirming(true)}>
        Удалить…
      </button>
    </div>
  );
}

// `answering`: the chat's reply is still arriving.
export function ChatItem({ chat, open, answering = false, groups, actions, onOpen }) {
  const [menu, setMenu] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const more = useRef(null);
  const title = chat.title || "Новый чат";
  // Closed from the keyboard, the menu gives the focus back to its button.
  const closeMenu = () => {
    const inside = document.activeElement?.closest?.(".chat-menu");
    setMenu(false);
    if (inside) more.current?.focus();
  };
  return (
    <div
      class={`chat-item ${open ? "open" : ""} ${menu ? "menu-open" : ""}`}
      data-test="chat-item"
      data-id={chat.id}
      data-answering={answering ? "true" : undefined}
      onClick={() => !renaming && onOpen(chat.id)}
    >
      {renaming ? (
        <RenameField
          title={chat.title}
          onDone={(value) => {
            setRenaming(false);
            if (value) actions.rename(value);
          }}
        />
      ) : (
        <span class="chat-item-title" title={title}>
          {chat.pinned && <span class="pin-mark" aria-label="Закреплён">•</span>}
          {title}
        </span>
      )}
      {answering && <span class="answering-mark" data-test="chat-answering" role="status" aria-label="Отвечает" title="Отвечает" />}
      <button
        type="button"
        class="chat-item-more"
        ref={more}
        title="Действия"
        aria-haspopup="menu"
        onMouseDown={(event) => event.stopPropagation()}
        onClick={(event) => {
          event.stopPropagation();
          setMenu(!menu);
        }}
      >
        ⋯
      </button>
      {menu && (
        <div onClick={(event) => event.stopPropagation()}>
          <ChatMenu
            chat={chat}
            groups={groups}
            actions={{ ...actions, rename: () => setRenaming(true) }}
            onClose={closeMenu}
          />
        </div>
      )}
    </div>
  );
}
