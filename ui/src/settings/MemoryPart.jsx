// The memory: the about-me text, the notes, the switch that lets them into requests, the folder,
// and the link into the instruction file of another coding agent.
import { useEffect, useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { usePrefs } from "../shared/prefs.js";
import { ConfirmButton, Row, Section, Select, Switch } from "./controls.jsx";
import { usePrefSaving } from "./prefSaving.js";

const noteTypes = [
  { value: "user", label: "Обо мне" },
  { value: "feedback", label: "Пожелания" },
  { value: "project", label: "Проект" },
  { value: "reference", label: "Справка" },
];

function typeLabel(type) {
  return noteTypes.find((item) => item.value === type)?.label ?? type;
}

function About({ text, onSaved }) {
  const [draft, setDraft] = useState(text);
  const [state, setState] = useState({ saving: false, error: "", saved: false });
  useEffect(() => setDraft(text), [text]);
  const save = async () => {
    setState({ saving: true, error: "", saved: false });
    try {
      await invoke("memory_set_about", { text: draft });
      setState({ saving: false, error: "", saved: true });
      onSaved();
    } catch (error) {
      setState({ saving: false, error: errorText(error), saved: false });
    }
  };
  return (
    <div class="memory-about">
      <textarea
        class="field"
        data-test="memory-about"
        rows={6}
        placeholder="Кто вы, чем занимаетесь, как вам удобнее получать ответы"
        value={draft}
        onInput={(event) => {
          setDraft(event.currentTarget.value);
          setState((current) => ({ ...current, saved: false }));
        }}
      />
      <div class="memory-actions">
        <button type="button" class="button" disabled={state.saving || draft === text} onClick={save}>
          Сохранить
        </button>
        {state.saved && <span class="success-text">Сохранено</span>}
        {state.error && <span class="error-text">{state.error}</span>}
      </div>
    </div>
  );
}

function NoteForm({ note, onDone }) {
  const [form, setForm] = useState(() => ({
    id: note?.id ?? null,
    title: note?.title ?? "",
    description: note?.description ?? "",
    type: note?.type || "user",
    text: note?.text ?? "",
  }));
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const set = (change) => setForm((current) => ({ ...current, ...change }));
  const save = async (event) => {
    event.preventDefault();
    setSaving(true);
    setError("");
    try {
      await invoke("memory_save_note", { note: form });
      onDone(true);
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
    }
  };
  return (
    <form class="note-form" onSubmit={save}>
      <div class="form-grid">
        <label class="form-field">
          <span>Название</span>
          <input
            class="field"
            data-test="note-title"
            maxLength={200}
            value={form.title}
            onInput={(event) => set({ title: event.currentTarget.value })}
          />
        </label>
        <label class="form-field">
          <span>Тип</span>
          <Select value={form.type} options={noteTypes} onChange={(type) => set({ type })} />
        </label>
        <label class="form-field span">
          <span>Кратко</span>
          <input
            class="field"
            maxLength={300}
            placeholder="Одна строка: когда эта заметка пригодится"
            value={form.description}
            onInput={(event) => set({ description: event.currentTarget.value })}
          />
        </label>
        <label class="form-field span">
          <span>Текст</span>
          <textarea
            class="field"
            data-test="note-text"
            rows={5}
            value={form.text}
            onInput={(event) => set({ text: event.currentTarget.value })}
          />
        </label>
      </div>
      {error && <p class="error-text">{error}</p>}
      <div class="memory-actions">
        <button type="submit" class="button primary" data-test="note-save" disabled={saving || !form.title.trim()}>
          Сохранить
        </button>
        <button type="button" class="button ghost" onClick={() => onDone(false)}>
          Отмена
        </button>
      </div>
    </form>
  );
}

function Notes({ notes, onChanged }) {
  const [editing, setEditing] = useState(null);
  const [error, setError] = useState("");
  const done = (saved) => {
    setEditing(null);
    if (saved) onChanged();
  };
  const remove = (id) =>
    invoke("memory_delete_note", { id }).then(
      () => {
        setError("");
        onChanged();
      },
      (failure) => setError(errorText(failure)),
    );
  return (
    <div class="notes">
      {error && <p class="error-text">{error}</p>}
      {notes.length === 0 && editing !== "new" && <div class="muted">Заметок пока нет.</div>}
      <ul class="note-list">
        {notes.map((note) =>
          editing === note.id ? (
            <li key={note.id}>
              <NoteForm note={note} onDone={done} />
            </li>
          ) : (
            <li key={note.id} class="note-item" data-test="note-item" data-id={note.id}>
              <div class="note-item-main">
                <div class="note-item-title">
                  {note.title} <span class="badge">{typeLabel(note.type)}</span>
                </div>
                {note.description && <div class="muted">{note.description}</div>}
              </div>
              <button type="button" class="button ghost" onClick={() => setEditing(note.id)}>
                Изменить
              </button>
              <ConfirmButton label="Удалить" question="Удалить заметку?" onConfirm={() => remove(note.id)} />
            </li>
          ),
        )}
      </ul>
      {editing === "new" ? (
        <NoteForm note={null} onDone={done} />
      ) : (
        <button type="button" class="button" data-test="note-add" onClick={() => setEditing("new")}>
          Добавить заметку
        </button>
      )}
    </div>
  );
}

function InstructionLink() {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState("");
  const refresh = () =>
    invoke("claude_link_status").then(setStatus, (failure) => setError(errorText(failure)));
  useEffect(() => {
    refresh();
  }, []);
  const change = (enable) => {
    setError("");
    invoke("claude_link", { enable })
      .catch((failure) => setError(errorText(failure)))
      .finally(refresh);
  };
  return (
    <Row
      label="Подключить память к файлу инструкций агента"
      hint={status?.path ? `Ссылки на вашу память появятся в ${status.path}` : "Другой агент для кода будет видеть вашу память"}
      error={error}
    >
      <Switch
        test="memory-link"
        label="Подключить память к файлу инструкций агента"
        checked={!!status?.linked}
        disabled={!status}
        onChange={change}
      />
    </Row>
  );
}

export function MemoryPart() {
  const prefs = usePrefs();
  const { errors, save } = usePrefSaving();
  const [memory, setMemory] = useState(null);
  const [error, setError] = useState("");
  const load = () =>
    invoke("memory_get").then(
      (value) => {
        setMemory(value);
        setError("");
      },
      (failure) => setError(errorText(failure)),
    );
  useEffect(() => {
    load();
  }, []);

  const enabled = prefs ? prefs.memory !== false : memory?.enabled !== false;
  return (
    <div class="memory">
      <Section>
        <Row label="Память" hint="Текст о вас и заметки попадают в запросы к модели" error={errors.memory}>
          <Switch test="pref-memory" label="Память" checked={enabled} onChange={(value) => save("memory", { memory: value })} />
        </Row>
        <Row label="Папка" hint={memory?.dir ?? ""}>
          <button type="button" class="button" onClick={() => invoke("open_data_dir").catch((e) => setError(errorText(e)))}>
            Открыть
          </button>
        </Row>
        <InstructionLink />
      </Section>
      {error && <p class="error-text">{error}</p>}
      {memory && (
        <>
          <Section title="О себе">
            <About text={memory.about ?? ""} onSaved={load} />
          </Section>
          <Section title="Заметки">
            <Notes notes={Array.isArray(memory.notes) ? memory.notes : []} onChanged={load} />
          </Section>
        </>
      )}
    </div>
  );
}
