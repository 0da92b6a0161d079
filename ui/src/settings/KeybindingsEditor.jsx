// One field per menu command: its accelerator now (the default unless changed); an emptied
// field leaves the command without keys.
import { currentAccelerator, defaultKeybindings, keybindingPatch } from "./keybindings.js";

export function KeybindingsEditor({ keybindings, save, error, refusals }) {
  const commit = (row, input) => {
    if (input.value.trim() === currentAccelerator(keybindings, row)) return;
    save("keybindings", { keybindings: keybindingPatch(row, input.value) });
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
            <input
              key={`${value}:${refusals}`}
              class={`field keybinding-field ${changed ? "changed" : ""}`}
              data-test={`pref-keybindings-${row.id}`}
              defaultValue={value}
              placeholder="нет"
              spellcheck={false}
              title={`По умолчанию: ${row.accelerator}`}
              onBlur={(event) => commit(row, event.currentTarget)}
              onKeyDown={(event) => {
                if (event.key === "Enter") commit(row, event.currentTarget);
              }}
            />
            <button
              type="button"
              class="button ghost small"
              disabled={!changed}
              title={`Вернуть ${row.accelerator}`}
              onClick={() => save("keybindings", { keybindings: { [row.id]: null } })}
            >
              Сбросить
            </button>
          </div>
        );
      })}
      <div class="keybindings-foot">
        <span class="muted">Например, CmdOrCtrl+Shift+K. Пустое поле — без сочетания.</span>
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
