// Adding or editing one provider: its address and key, the check that lists its models, and the
// models chosen for the chat's picker.
import { useMemo, useRef, useState } from "preact/hooks";
import { callReply, errorText, invoke } from "../shared/api.js";
import { newId } from "../shared/chats.js";
import { Select, Switch } from "./controls.jsx";
import {
  formFromProvider,
  initialChoice,
  keyForNewAddress,
  keyNeededAgain,
  modelsQuery,
  providerFormats,
  saveRequest,
  saveBlock,
} from "./providerForm.js";
import "./providerForm.css";

const addressHints = {
  openai: "Адрес API, обычно оканчивается на /v1",
  anthropic: "Адрес API провайдера",
};

function ModelList({ models, chosen, setChosen }) {
  const [filter, setFilter] = useState("");
  const shown = useMemo(() => {
    const needle = filter.trim().toLowerCase();
    if (!needle) return models;
    return models.filter((model) => `${model.id} ${model.name ?? ""}`.toLowerCase().includes(needle));
  }, [models, filter]);
  const toggle = (id, on) => {
    const next = new Set(chosen);
    if (on) next.add(id);
    else next.delete(id);
    setChosen(next);
  };
  const setAll = (on) => {
    const next = new Set(chosen);
    for (const model of shown) {
      if (on) next.add(model.id);
      else next.delete(model.id);
    }
    setChosen(next);
  };
  return (
    <div class="model-choice">
      <div class="model-choice-head">
        <span class="muted">
          Выбрано {chosen.size} из {models.length}
        </span>
        {models.length > 8 && (
          <input
            class="field model-filter"
            type="search"
            placeholder="Найти модель"
            value={filter}
            onInput={(event) => setFilter(event.currentTarget.value)}
          />
        )}
        <button type="button" class="button ghost" onClick={() => setAll(true)}>
          Выбрать все
        </button>
        <button type="button" class="button ghost" onClick={() => setAll(false)}>
          Снять все
        </button>
      </div>
      <ul class="model-choice-list">
        {shown.map((model) => (
          <li key={model.id}>
            <label class="model-choice-item">
              <input
                type="checkbox"
                data-test="provider-model"
                data-model={model.id}
                checked={chosen.has(model.id)}
                onChange={(event) => toggle(model.id, event.currentTarget.checked)}
              />
              <span class="model-choice-name">{model.name || model.id}</span>
              {model.name && model.name !== model.id && <span class="muted model-choice-id">{model.id}</span>}
              {model.vision && (
                <span class="badge" title="Понимает изображения">
                  зрение
                </span>
              )}
              {model.reasoning && (
                <span class="badge" title="Умеет рассуждать">
                  рассуждения
                </span>
              )}
            </label>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function ProviderForm({ provider, onClose }) {
  const [form, setForm] = useState(() => formFromProvider(provider));
  const [models, setModels] = useState(() => (Array.isArray(provider?.models) ? provider.models : []));
  const [chosen, setChosen] = useState(() => new Set(models.map((model) => model.id)));
  const [checking, setChecking] = useState(false);
  // The check under way ({id}), so that its answer is taken only while it is the latest.
  const checkRun = useRef(null);
  const [checked, setChecked] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  // The reason of the last check's failure, while the form still holds what was checked.
  const [failed, setFailed] = useState("");
  // Save was pressed with no model chosen: the next press saves.
  const [asking, setAsking] = useState(false);
  const [keyShown, setKeyShown] = useState(false);

  const set = (change) => {
    setForm((current) => ({ ...current, ...change }));
    if ("format" in change || "baseUrl" in change || "apiKey" in change || "removeKey" in change) setFailed("");
  };
  const choose = (next) => {
    setChosen(next);
    setAsking(false);
  };

  async function check() {
    const run = { id: newId() };
    checkRun.current = run;
    setChecking(true);
    setError("");
    setChecked("");
    setFailed("");
    try {
      const found = await callReply("provider_models", { ...modelsQuery(form), checkId: run.id });
      if (checkRun.current !== run) return;
      const list = Array.isArray(found) ? found : [];
      setModels(list);
      choose(initialChoice(list, provider?.models));
      setChecked(list.length > 0 ? `Найдено моделей: ${list.length}` : "Провайдер не прислал ни одной модели");
    } catch (failure) {
      if (checkRun.current === run) setFailed(errorText(failure));
    } finally {
      if (checkRun.current === run) {
        checkRun.current = null;
        setChecking(false);
      }
    }
  }

  // Stops the check under way: the back end ends its request, and the form is free at once.
  function cancelCheck() {
    const run = checkRun.current;
    if (!run) return;
    checkRun.current = null;
    setChecking(false);
    invoke("llm_cancel", { requestId: run.id }).catch(() => {});
  }

  async function save(event) {
    event.preventDefault();
    const block = saveBlock({ form, failed, models, chosen, asking, newAddress });
    if (block === "ask") setAsking(true);
    if (block || saving) return;
    setSaving(true);
    setError("");
    try {
      await invoke("provider_save", saveRequest(provider, form, models, chosen));
      onClose(true);
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
    }
  }

  const newAddress = keyNeededAgain(provider, form);
  const blocked = saveBlock({ form, failed, models, chosen, asking: true, newAddress });
  const keyPlaceholder =
    provider?.hasKey && !newAddress
      ? `Сохранён ключ ${provider.keyHint ?? ""} — оставьте пустым, чтобы не менять`
      : "Ключ API";
  return (
    <form class="provider-form" onSubmit={save}>
      <div class="provider-form-head">
        <h2>{provider ? provider.name : "Новый провайдер"}</h2>
      </div>
      <div class="settings-card form-grid">
        <label class="form-field">
          <span>Название</span>
          <input
            class="field"
            data-test="provider-name"
            value={form.name}
            maxLength={80}
            placeholder="Например, «Мой сервер»"
            onInput={(event) => set({ name: event.currentTarget.value })}
          />
        </label>
        <label class="form-field">
          <span>Формат API</span>
          <Select test="provider-format" value={form.format} options={providerFormats} onChange={(format) => set({ format })} />
        </label>
        <label class="form-field span">
          <span>Адрес API</span>
          <input
            class="field"
            data-test="provider-base-url"
            type="url"
            value={form.baseUrl}
            placeholder="https://…"
            spellcheck={false}
            onInput={(event) => set({ baseUrl: event.currentTarget.value })}
          />
          <small class="muted">{addressHints[form.format]}</small>
        </label>
        <div class="form-field span">
          <label for="provider-key">Ключ API</label>
          <div class="key-field">
            <input
              id="provider-key"
              class="field"
              data-test="provider-key"
              type={keyShown ? "text" : "password"}
              autocomplete="off"
              spellcheck={false}
              value={form.apiKey}
              placeholder={form.removeKey ? "Ключ будет удалён" : keyPlaceholder}
              disabled={form.removeKey}
              onInput={(event) => set({ apiKey: event.currentTarget.value })}
            />
            <button
              type="button"
              class="button ghost key-toggle"
              data-test="provider-key-toggle"
              aria-pressed={keyShown}
              aria-controls="provider-key"
              title={keyShown ? "Скрыть ключ" : "Показать ключ"}
              onClick={() => setKeyShown(!keyShown)}
            >
              {keyShown ? "Скрыть" : "Показать"}
            </button>
          </div>
          {newAddress && (
            <small class="error-text">
              {keyForNewAddress}
            </small>
          )}
          {provider?.hasKey && (
            <label class="inline-check muted">
              <input
                type="checkbox"
                checked={form.removeKey}
                onChange={(event) => set({ removeKey: event.currentTarget.checked, apiKey: "" })}
              />
              Удалить сохранённый ключ
            </label>
          )}
        </div>
        <div class="form-field span inline">
          <Switch label="Включён" checked={form.enabled} onChange={(enabled) => set({ enabled })} />
          <span>Включён</span>
        </div>
      </div>

      <div class="provider-check">
        <button
          type="button"
          class="button"
          data-test="provider-test"
          disabled={checking || !form.baseUrl.trim()}
          onClick={check}
        >
          {checking ? "Проверка…" : "Проверить"}
        </button>
        {checking && (
          <button type="button" class="button ghost" data-test="provider-test-cancel" onClick={cancelCheck}>
            Отменить
          </button>
        )}
        {checked && <span class="success-text">{checked}</span>}
      </div>
      {models.length > 0 && <ModelList models={models} chosen={chosen} setChosen={choose} />}

      <div class="provider-form-foot">
        <button
          type="submit"
          class="button primary"
          data-test="provider-save"
          disabled={saving || !!blocked}
        >
          {saving ? "Сохранение…" : asking ? "Сохранить без моделей" : "Сохранить"}
        </button>
        <button type="button" class="button ghost" onClick={() => onClose(false)}>
          Отмена
        </button>
        {asking && !blocked && (
          <span class="muted provider-save-note" data-test="provider-save-question">
            Не выбрано ни одной модели — провайдер не появится в выборе модели. Сохранить так?
          </span>
        )}
        {(failed || error) && (
          <p class="error-text provider-save-note" data-test="provider-error">
            {failed ? `Проверка не прошла: ${failed}` : error}
          </p>
        )}
      </div>
    </form>
  );
}
