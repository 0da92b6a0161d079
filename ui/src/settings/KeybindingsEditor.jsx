// One field per menu command: its keys now (the default unless changed), shown with their Linux
// names. A field records the keys pressed in it: the combination is stored as the menus read it
// ("CmdOrCtrl+Shift+2"); Backspace or Delete leaves the command without keys, Escape keeps what
// was there.
import { useState } from "preact/hooks";
import { acceleratorLabel, currentAccelerator, defaultKeybindings, keybindingPatch, recordAccelerator } from "./keybindings.js";

function ShortcutField({ row, value, changed, onRecord }) {
  const [recording, setRecording] = useState(null);
  const onKeyDown = (event) => {
    if (event.key === "Tab" && !event.ctrlKey && !event.altKey && !event.metaKey) return;
    event.preventDefault();
    event.stopPropagation();
    const pressed = recordAccelerator(event);
    if (!pressed) return;
    if (pressed.pending !== undefined) {
      setRecording(pressed.pending);
    } else if (pressed.cancel) {
      event.currentTarget.blur();
    } else {
      onRecord(pressed.clear ? "" : pressed.accelerator);
      event.currentTarget.blur();
    }
  };
  const shown = recording === null ? acceleratorLabel(value) : recording ? `${acceleratorLabel(`${recording}+`)}…` : "";
  return (
    <input
      class={`field keybinding-field ${changed ? "changed" : ""} ${recording !== null ? "recording" : ""}`}
      data-test={`pref-keybindings-${row.id}`}
      data-accelerator={value}
      readOnly
      value={shown}
      placeholder={recording !== null ? "Нажмите клавиши…" : "нет"}
      spellcheck={false}
      title={`По умолчанию: ${acceleratorLabel(row.accelerator)}`}
      onFocus={() => setRecording("")}
      onBlur={() => setRecording(null)}
      onKeyDown={onKeyDown}
      onKeyUp={(event) => {
        if (recording !== null && !event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey) setRecording("");
      }}
    />
  );
}

export function KeybindingsEditor({ keybindings, save, error, refusals }) {
  const record = (row, accelerator) => {
    if (accelerator === currentAccelerator(keybindings, row)) return;
    save("keybindings", { keybindings: keybindingPatch(row, accelerator) });
  };
  const custom = Object.keys(keybindings ?? {}).length > 0;
  return (
    <div class="keybindings" data-test="pref-keybindings">
      {defaultKeybindings.map((row) => {
        const value = currentAccelerator(keybindings, row);
        const changed = typeof keybindings?.[row.id] === "string";
        return (
          <div class="keybinding" key={row.id}>
            <span class="keybinding-label">{row.label}</span>
            <ShortcutField
              key={`${value}:${refusals}`}
              row={row}
              value={value}
              changed={changed}
              onRecord={(accelerator) => record(row, accelerator)}
            />
            <button
              type="button"
              class="button ghost small"
              disabled={!changed}
              title={`Вернуть ${acceleratorLabel(row.accelerator)}`}
              onClick={() => save("keybindings", { keybindings: { [row.id]: null } })}
            >
              Сбросить
            </button>
          </div>
        );
      })}
      <div class="keybindings-foot">
        <span class="muted">Щёлкните поле и нажмите сочетание, например Ctrl+Shift+K. Backspace — без сочетания.</span>
        <button
          type="button"
          class="button"
          data-test="pref-keybindings-reset"
          disabled={!custom}
          onClick={() => save("keybindings", { keybindings: null })}
        >
          Сбросить все
        </button>
      </div>
      {error && <div class="error-text">{error}</div>}
    </div>
  );
}
