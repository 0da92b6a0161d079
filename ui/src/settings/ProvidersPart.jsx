// The user's model providers: the list with its switches, and the form that adds or edits one.
import { useEffect, useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { reloadModels } from "../shared/models.js";
import { countText } from "../shared/plural.js";
import { navigate, settingsRoute } from "../shared/router.js";
import { ConfirmButton, Switch } from "./controls.jsx";
import { ProviderForm } from "./ProviderForm.jsx";
import { providerFormats, storedRecord } from "./providerForm.js";

function formatLabel(format) {
  return providerFormats.find((item) => item.value === format)?.label ?? format;
}

function modelCount(count) {
  return countText(count, ["модель", "модели", "моделей"]);
}

function ProviderItem({ info, onEdit, onChanged, onError }) {
  const run = (promise) =>
    promise.then(
      () => onChanged(),
      (error) => onError(errorText(error)),
    );
  const models = Array.isArray(info.models) ? info.models.length : 0;
  return (
    <li class={`provider-item ${info.enabled === false ? "disabled" : ""}`} data-test="provider-item" data-id={info.id}>
      <div class="provider-item-main">
        <div class="provider-item-name">{info.name}</div>
        <div class="provider-item-meta muted">
          <span>{formatLabel(info.format)}</span>
          <span>{info.baseUrl}</span>
          <span>{models > 0 ? modelCount(models) : "модели не выбраны"}</span>
          <span>{info.hasKey ? `ключ ${info.keyHint ?? ""}` : "без ключа"}</span>
        </div>
      </div>
      <div class="provider-item-actions">
        <Switch
          label="Включён"
          checked={info.enabled !== false}
          onChange={(enabled) => run(invoke("provider_save", { provider: storedRecord(info, { enabled }) }))}
        />
        <button type="button" class="button ghost" onClick={() => onEdit(info)}>
          Изменить
        </button>
        <ConfirmButton
          label="Удалить"
          question={`Удалить «${info.name}»?`}
          onConfirm={() => run(invoke("provider_delete", { id: info.id }))}
        />
      </div>
    </li>
  );
}

// `item`: the id of a provider whose form opens at once (an error's way out leads here).
export function ProvidersPart({ item = null }) {
  const [list, setList] = useState(null);
  const [error, setError] = useState("");
  const [editing, setEditing] = useState(null);

  const load = () =>
    invoke("providers_list").then(
      (providers) => setList(Array.isArray(providers) ? providers : []),
      (failure) => setError(errorText(failure)),
    );
  const changed = () => {
    setError("");
    load();
    reloadModels();
  };
  useEffect(() => {
    load();
  }, []);
  useEffect(() => {
    const wanted = item && list ? list.find((info) => info.id === item) : null;
    if (wanted) setEditing(wanted);
  }, [item, list]);

  if (editing) {
    return (
      <ProviderForm
        provider={editing === "new" ? null : editing}
        onClose={(saved) => {
          setEditing(null);
          // Back on the list, which the provider's own route would open the form again over.
          if (item) navigate(settingsRoute("providers"), { replace: true });
          if (saved) changed();
        }}
      />
    );
  }
  return (
    <div class="providers">
      <div class="settings-lead">
        <p class="muted">
          Подключите свои ключи API: модели включённых провайдеров появятся в выборе модели чата.
        </p>
        <button type="button" class="button primary" data-test="provider-add" onClick={() => setEditing("new")}>
          Добавить провайдера
        </button>
      </div>
      {error && (
        <p class="error-text" data-test="provider-error">
          {error}
        </p>
      )}
      {list && list.length === 0 && <div class="settings-empty muted">Провайдеров пока нет.</div>}
      {list && list.length > 0 && (
        <ul class="provider-list">
          {list.map((info) => (
            <ProviderItem key={info.id} info={info} onEdit={setEditing} onChanged={changed} onError={setError} />
          ))}
        </ul>
      )}
    </div>
  );
}
