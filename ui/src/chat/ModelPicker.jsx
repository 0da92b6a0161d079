// The model of the chat: a button with the chosen model's name that opens the list of the
// providers' models (and the service's when signed in).
import { useState } from "preact/hooks";
import { useDismiss } from "../shared/hooks.js";
import { modelKey } from "../shared/models.js";
import { modelName } from "./selection.js";

export function ModelPicker({ groups, selected, onChoose }) {
  const [open, setOpen] = useState(false);
  const box = useDismiss(open, () => setOpen(false));

  const selectedKey = selected ? modelKey(selected.providerId, selected.model) : "";
  return (
    <div class="model-picker" ref={box}>
      <button
        type="button"
        class="model-button"
        data-test="model-picker"
        disabled={groups.length === 0 && !selected}
        onClick={() => setOpen(!open)}
      >
        <span>{selected ? modelName(groups, selected) : "Нет моделей"}</span>
        <span class="chevron" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <div class="model-menu" role="listbox">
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
