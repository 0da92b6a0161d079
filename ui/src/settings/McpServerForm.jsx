// The form that adds an MCP server to the user's configuration, or changes one in place (`editing`:
// its row, the fields filled from its entry): its fields (a program with its arguments and
// environment, or an address with its headers; the values hidden as passwords are), or the whole
// file as JSON. Saving hands the whole user configuration to mcp_save.
import { useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { Select } from "./controls.jsx";
import { configFromText, configText, configWithServer, emptyServerForm, formFromEntry, serverKinds } from "./mcp.js";

// Name/value rows, the values hidden: the environment of a program, the headers of an address.
function PairRows({ rows, onChange, nameLabel, addLabel }) {
  const change = (index, patch) => onChange(rows.map((row, at) => (at === index ? { ...row, ...patch } : row)));
  return (
    <div class="mcp-pairs">
      {rows.map((row, index) => (
        <div class="mcp-pair" key={index}>
          <input class="field" placeholder={nameLabel} aria-label={nameLabel} value={row.name} onInput={(event) => change(index, { name: event.currentTarget.value })} />
          <input
            class="field"
            type="password"
            autocomplete="off"
            placeholder="Значение"
            aria-label="Значение"
            value={row.value}
            onInput={(event) => change(index, { value: event.currentTarget.value })}
          />
          <button type="button" class="button ghost" title="Убрать" onClick={() => onChange(rows.filter((_, at) => at !== index))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" class="button ghost small" onClick={() => onChange([...rows, { name: "", value: "" }])}>
        {addLabel}
      </button>
    </div>
  );
}

export function McpServerForm({ rows, blocked, onDone, editing = null }) {
  const [mode, setMode] = useState("fields");
  const [form, setForm] = useState(() => (editing ? formFromEntry(editing.name, editing.config) : emptyServerForm()));
  const [text, setText] = useState(() => configText(rows));
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const set = (patch) => setForm((current) => ({ ...current, ...patch }));

  const save = async (event) => {
    event.preventDefault();
    const made = mode === "json" ? configFromText(text) : configWithServer(rows, form, editing ? editing.name : null);
    if (made.error) {
      setError(made.error);
      return;
    }
    setSaving(true);
    setError("");
    try {
      await invoke("mcp_save", { config: made.config });
      onDone(true);
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
    }
  };

  const field = (name, props) => (
    <input class="field" data-test="mcp-field" data-field={name} value={form[name]} onInput={(event) => set({ [name]: event.currentTarget.value })} {...props} />
  );

  return (
    <form class="mcp-form" data-test="mcp-form" data-editing={editing ? editing.name : undefined} onSubmit={save}>
      <div class="segmented">
        <button type="button" class={mode === "fields" ? "active" : ""} onClick={() => setMode("fields")}>
          Сервер
        </button>
        <button type="button" class={mode === "json" ? "active" : ""} onClick={() => setMode("json")}>
          Весь файл JSON
        </button>
      </div>
      {mode === "fields" ? (
        <div class="form-grid">
          <label class="form-field">
            <span>Имя</span>
            {field("name", { placeholder: "github" })}
          </label>
          <label class="form-field">
            <span>Вид</span>
            <select class="field select" data-test="mcp-field" data-field="kind" value={form.kind} onChange={(event) => set({ kind: event.currentTarget.value })}>
              {serverKinds.map((kind) => (
                <option key={kind.value} value={kind.value}>
                  {kind.label}
                </option>
              ))}
            </select>
          </label>
          {form.kind === "stdio" ? (
            <>
              <label class="form-field span">
                <span>Команда</span>
                {field("command", { placeholder: "npx", class: "field ext-mono" })}
              </label>
              <label class="form-field span">
                <span>Аргументы — по одному в строке</span>
                <textarea
                  class="field ext-mono"
                  data-test="mcp-field"
                  data-field="args"
                  rows={3}
                  value={form.args}
                  onInput={(event) => set({ args: event.currentTarget.value })}
                />
              </label>
              <div class="form-field span">
                <span>Переменные окружения</span>
                <PairRows rows={form.env} onChange={(env) => set({ env })} nameLabel="Имя переменной" addLabel="Добавить переменную" />
              </div>
            </>
          ) : (
            <>
              <label class="form-field span">
                <span>Адрес</span>
                {field("url", { placeholder: "https://", class: "field ext-mono" })}
              </label>
              <div class="form-field span">
                <span>Заголовки HTTP</span>
                <PairRows rows={form.headers} onChange={(headers) => set({ headers })} nameLabel="Заголовок" addLabel="Добавить заголовок" />
              </div>
            </>
          )}
          <label class="form-field">
            <span>Тайм-аут запроса, мс</span>
            <input class="field" inputMode="numeric" placeholder="60000" value={form.timeout} onInput={(event) => set({ timeout: event.currentTarget.value })} />
          </label>
        </div>
      ) : (
        <div class="mcp-json">
          <textarea class="field ext-mono" rows={14} spellcheck={false} value={text} onInput={(event) => setText(event.currentTarget.value)} />
          <div class="muted ext-small">Ваш mcp.json целиком: серверы, которых здесь нет, из него уйдут.</div>
        </div>
      )}
      {blocked && <p class="muted mcp-blocked">{blocked}</p>}
      {error && (
        <p class="error-text mcp-error" data-test="mcp-error">
          {error}
        </p>
      )}
      <div class="memory-actions">
        <button type="submit" class="button primary" data-test="mcp-save" disabled={saving || !!blocked}>
          Сохранить
        </button>
        <button type="button" class="button ghost" onClick={() => onDone(false)}>
          Отмена
        </button>
      </div>
    </form>
  );
}
