// The model of the chat: a button with the chosen model's name that opens the list of the
// providers' models (and the service's when signed in). The list opens on the chosen model; the
// arrow keys move through it, Enter chooses, Escape closes it and returns to the button. Each
// rise of `openCount` opens it too (the chat input's "/model").
import { useEffect, useRef, useState } from "preact/hooks";
import { useDismiss } from "../shared/hooks.js";
import { moveInMenu } from "../shared/menu_keys.js";
import { modelKey } from "../shared/models.js";
import { modelName } from "./selection.js";

export function ModelPicker({ groups, selected, onChoose, openCount = 0 }) {
  const [open, setOpen] = useState(false);
  const button = useRef(null);
  const list = useRef(null);
  const box = useDismiss(open, () => {
    setOpen(false);
    if (box.current?.contains(document.activeElement)) button.current?.focus();
  });

  useEffect(() => {
    if (openCount > 0 && groups.length > 0) setOpen(true);
  }, [openCount]);

  useEffect(() => {
    if (!open || !list.current) return;
    const chosen = list.current.querySelector('[aria-selected="true"]') || list.current.querySelector("button");
    chosen?.focus();
  }, [open]);

  const selectedKey = selected ? modelKey(selected.providerId, selected.model) : "";
  return (
    <div class="model-picker" ref={box}>
      <button
        type="button"
        class="model-button"
        data-test="model-picker"
        ref={button}
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={groups.length === 0 && !selected}
        onClick={() => setOpen(!open)}
        onKeyDown={(event) => {
          if (!open && (event.key === "ArrowDown" || event.key === "ArrowUp")) {
            event.preventDefault();
            setOpen(true);
          }
        }}
      >
        <span>{selected ? modelName(groups, selected) : "Нет моделей"}</span>
        <span class="chevron" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <div class="model-menu" role="listbox" ref={list} onKeyDown={(event) => moveInMenu(event, list.current)}>
          {groups.map((group) => (
            <div class="model-group" key={group.providerId}>
              <div class="model-group-name">{group.name}</div>
              {group.models.map((model) => {
                const key = modelKey(group.providerId, model.id);
                return (
                  <button
                    type="button"
                    role="option"
                    key={key}
                    class={`model-option ${key === selectedKey ? "selected" : ""}`}
                    data-test="model-option"
                    data-model={key}
                    aria-selected={key === selectedKey}
                    onClick={() => {
                      setOpen(false);
                      button.current?.focus();
                      onChoose(group.providerId, model.id);
                    }}
                  >
                    {model.name}
                  </button>
                );
              })}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
