// The tabs of skills, subagents and slash commands: every definition the user and the enabled
// plugins have (the lists asked without a project folder), a filter, the user's folder opened
// in the system's file manager, and a new definition made from its starter text and opened in
// the default application. The lists are read again when the window takes the focus (the files
// are edited in another program).
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { definitionTabs, filterDefinitions, scopeLabel } from "./extensions.js";
import { useLoadOnFocus } from "./HooksTab.jsx";

// The name of a new definition; the back end's refusal shows under the field.
function CreateForm({ kind, onCreated, onCancel }) {
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const field = useRef(null);
  useEffect(() => field.current?.focus(), []);
  const save = async (event) => {
    event.preventDefault();
    setSaving(true);
    setError("");
    let path;
    try {
      path = await invoke("extension_create", { kind, name });
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
      return;
    }
    onCreated(path);
  };
  return (
    <form class="ext-create" onSubmit={save}>
      <label class="form-field">
        <span>Имя</span>
        <input
          class="field"
          data-test="ext-create-name"
          ref={field}
          value={name}
          placeholder="буквы, цифры, «-» и «_»"
          onInput={(event) => setName(event.currentTarget.value)}
          onKeyDown={(event) => {
            // Escape leaves the form, not the settings.
            if (event.key === "Escape") {
              event.preventDefault();
              onCancel();
            }
          }}
        />
      </label>
      {error && (
        <p class="error-text" data-test="ext-create-error">
          {error}
        </p>
      )}
      <div class="memory-actions">
        <button type="submit" class="button primary" data-test="ext-create-save" disabled={saving || !name.trim()}>
          Создать
        </button>
        <button type="button" class="button ghost" onClick={onCancel}>
          Отмена
        </button>
      </div>
    </form>
  );
}

function DefinitionRow({ tab, entry }) {
  const tools = Array.isArray(entry.tools) ? entry.tools.filter((tool) => typeof tool === "string") : [];
  return (
    <li class="ext-def" data-test={definitionTabs[tab].item} data-name={entry.name} data-scope={entry.scope} title={entry.path}>
      <div class="ext-def-head">
        <span class="ext-def-name">
          {tab === "commands" ? "/" : ""}
          {entry.name}
        </span>
        {tab === "commands" && entry.hint && <span class="ext-mono muted">{entry.hint}</span>}
        <span class="badge">{scopeLabel(entry.scope)}</span>
      </div>
      {entry.description && <div class="muted ext-def-description">{entry.description}</div>}
      {tab === "agents" && (
        <div class="ext-def-tools">
          <span class="muted ext-small">Инструменты:</span>
          {tools.length === 0 ? (
            <span class="muted ext-small">все</span>
          ) : (
            tools.map((tool) => (
              <span key={tool} class="ext-mono ext-def-tool">
                {tool}
              </span>
            ))
          )}
        </div>
      )}
    </li>
  );
}

export function DefinitionsTab({ tab }) {
  const info = definitionTabs[tab];
  const [list, setList] = useState(null);
  const [listError, setListError] = useState("");
  const [error, setError] = useState("");
  const [filter, setFilter] = useState("");
  const [creating, setCreating] = useState(false);

  const load = () =>
    invoke(info.list, { cwd: null }).then(
      (value) => {
        setList(Array.isArray(value) ? value : []);
        setListError("");
      },
      (failure) => setListError(errorText(failure)),
    );
  useLoadOnFocus(load, [tab]);

  const openFolder = async () => {
    setError("");
    try {
      const folder = await invoke("extension_dir", { kind: info.kind });
      await invoke("fs_open", { path: folder });
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const created = async (path) => {
    setCreating(false);
    setError("");
    load();
    try {
      await invoke("fs_open", { path });
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const shown = filterDefinitions(list, filter);
  return (
    <section class="settings-section">
      <div class="ext-section-head">
        <div>
          <h2 class="settings-section-title">{info.title}</h2>
          <div class="muted ext-small">{info.about}</div>
        </div>
        <div class="ext-def-actions">
          <button type="button" class="button" data-test="ext-open-dir" onClick={openFolder}>
            Открыть папку
          </button>
          {!creating && (
            <button type="button" class="button primary" data-test="ext-create" data-kind={info.kind} onClick={() => setCreating(true)}>
              Создать…
            </button>
          )}
        </div>
      </div>
      {creating && <CreateForm kind={info.kind} onCreated={created} onCancel={() => setCreating(false)} />}
      {error && <p class="error-text">{error}</p>}
      {listError && <div class="ext-banner error">{listError}</div>}
      {list && list.length > 0 && (
        <input
          class="field ext-filter"
          type="search"
          placeholder="Фильтр по имени и описанию"
          aria-label="Фильтр"
          value={filter}
          onInput={(event) => setFilter(event.currentTarget.value)}
        />
      )}
      {list && list.length === 0 && <div class="settings-empty muted">{info.empty}</div>}
      {list && list.length > 0 && shown.length === 0 && <div class="settings-empty muted">Ничего не найдено.</div>}
      {shown.length > 0 && (
        <ul class="ext-defs">
          {shown.map((entry) => (
            <DefinitionRow key={`${entry.scope}:${entry.name}`} tab={tab} entry={entry} />
          ))}
        </ul>
      )}
    </section>
  );
}
