// The Плагины tab: the installed plugins with their switch, folder and removal, and the box that
// shows what a folder or a git repository offers (a plugin or a marketplace's catalogue) and
// installs its entries one by one. The installed list is read again after every change.
import { useEffect, useRef, useState } from "preact/hooks";
import { callReply, errorText, invoke } from "../shared/api.js";
import { ConfirmButton, Switch } from "./controls.jsx";
import { offerInstalled, pluginContents } from "./extensions.js";

function Contents({ plugin }) {
  const text = pluginContents(plugin);
  return text ? <div class="muted ext-small plugin-contents">{text}</div> : null;
}

function PluginRow({ plugin, onChanged }) {
  const [error, setError] = useState("");
  const act = (command, args) => {
    setError("");
    invoke(command, args)
      .catch((failure) => setError(errorText(failure)))
      .finally(onChanged);
  };
  const open = () => {
    setError("");
    invoke("fs_open", { path: plugin.path }).catch((failure) => setError(errorText(failure)));
  };
  return (
    <li class="ext-def plugin-item" data-test="plugin-item" data-name={plugin.name} data-enabled={String(!!plugin.enabled)} title={plugin.path}>
      <div class="plugin-head">
        <div class="plugin-text">
          <div class="ext-def-head">
            <span class="ext-def-name">{plugin.name}</span>
            {plugin.version && <span class="badge">{plugin.version}</span>}
          </div>
          {plugin.description && <div class="muted ext-def-description">{plugin.description}</div>}
          <Contents plugin={plugin} />
        </div>
        <div class="provider-item-actions">
          <Switch test="plugin-toggle" label="Включён" checked={plugin.enabled} onChange={(enabled) => act("plugin_toggle", { name: plugin.name, enabled })} />
          <button type="button" class="button ghost" data-test="plugin-open" onClick={open}>
            Открыть папку
          </button>
          <ConfirmButton label="Удалить" test="plugin-remove" question={`Удалить плагин «${plugin.name}»?`} onConfirm={() => act("plugin_remove", { name: plugin.name })} />
        </div>
      </div>
      {error && (
        <p class="error-text" data-test="plugin-error">
          {error}
        </p>
      )}
    </li>
  );
}

// One plugin the source offers; installing it may clone another repository, so the button stays
// busy until the answer.
function OfferRow({ offer, source, installed, onInstalled }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const install = async () => {
    setBusy(true);
    setError("");
    try {
      await invoke("plugin_install", { source, path: offer.path });
    } catch (failure) {
      setError(errorText(failure));
    }
    setBusy(false);
    onInstalled();
  };
  return (
    <li class="ext-def plugin-offer" data-test="plugin-offer" data-path={offer.path} data-name={offer.name}>
      <div class="plugin-head">
        <div class="plugin-text">
          <div class="ext-def-head">
            <span class="ext-def-name">{offer.name}</span>
            {offer.version && <span class="badge">{offer.version}</span>}
            {installed && <span class="badge">уже установлен</span>}
          </div>
          {offer.description && <div class="muted ext-def-description">{offer.description}</div>}
          <Contents plugin={offer} />
          {typeof offer.remote === "string" && offer.remote && <div class="muted ext-small ext-mono">{offer.remote}</div>}
        </div>
        <button type="button" class="button primary" data-test="plugin-install" data-busy={String(busy)} disabled={busy} onClick={install}>
          {busy ? "Устанавливается…" : "Установить"}
        </button>
      </div>
      {error && (
        <p class="error-text" data-test="plugin-error">
          {error}
        </p>
      )}
    </li>
  );
}

function InstallBox({ plugins, onInstalled }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // The last preview's answer: {source, plugins}.
  const [preview, setPreview] = useState(null);
  const latest = useRef(0);

  const show = async (event) => {
    event?.preventDefault();
    const ticket = ++latest.current;
    setBusy(true);
    setError("");
    setPreview(null);
    try {
      const answer = await invoke("plugin_preview", { source: text });
      if (ticket === latest.current) setPreview(answer);
    } catch (failure) {
      if (ticket === latest.current) setError(errorText(failure));
    }
    if (ticket === latest.current) setBusy(false);
  };
  const pick = async () => {
    setError("");
    try {
      const folder = await callReply("pick_folder");
      if (typeof folder === "string" && folder) setText(folder);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  useEffect(() => () => (latest.current += 1), []);

  const offers = Array.isArray(preview?.plugins) ? preview.plugins : [];
  return (
    <section class="settings-section">
      <h2 class="settings-section-title">Установить плагин</h2>
      <form class="ext-create plugin-install-box" onSubmit={show}>
        <label class="form-field">
          <span>Папка или адрес git-репозитория</span>
          <input
            class="field"
            data-test="plugin-source"
            value={text}
            placeholder="~/plugins/my-plugin или https://…/repo.git"
            spellcheck={false}
            onInput={(event) => setText(event.currentTarget.value)}
          />
        </label>
        {error && (
          <p class="error-text" data-test="plugin-error">
            {error}
          </p>
        )}
        <div class="memory-actions">
          <button type="button" class="button" data-test="plugin-pick" onClick={pick}>
            Выбрать папку…
          </button>
          <button type="submit" class="button primary" data-test="plugin-preview" data-busy={String(busy)} disabled={busy || !text.trim()}>
            {busy ? "Загрузка…" : "Показать"}
          </button>
        </div>
      </form>
      {preview && offers.length === 0 && <div class="settings-empty muted">Плагинов в источнике нет.</div>}
      {offers.length > 0 && (
        <ul class="ext-defs">
          {offers.map((offer) => (
            <OfferRow key={`${preview.source}:${offer.path}`} offer={offer} source={preview.source} installed={offerInstalled(offer, plugins)} onInstalled={onInstalled} />
          ))}
        </ul>
      )}
    </section>
  );
}

export function PluginsTab() {
  const [plugins, setPlugins] = useState(null);
  const [listError, setListError] = useState("");
  const latest = useRef(0);
  const load = () => {
    const ticket = ++latest.current;
    invoke("plugins_list").then(
      (list) => {
        if (ticket !== latest.current) return;
        setPlugins(Array.isArray(list) ? list : []);
        setListError("");
      },
      (failure) => {
        if (ticket === latest.current) setListError(errorText(failure));
      },
    );
  };
  useEffect(() => {
    load();
    return () => (latest.current += 1);
  }, []);

  return (
    <div class="ext-plugins">
      <section class="settings-section">
        <div class="ext-section-head">
          <div>
            <h2 class="settings-section-title">Плагины</h2>
            <div class="muted ext-small">Плагин приносит команды, субагентов, навыки, хуки и MCP-серверы; выключенный плагин в ответах агента не участвует.</div>
          </div>
        </div>
        {listError && <div class="ext-banner error">{listError}</div>}
        {plugins && plugins.length === 0 && <div class="settings-empty muted">Плагинов нет.</div>}
        {plugins && plugins.length > 0 && (
          <ul class="ext-defs">
            {plugins.map((plugin) => (
              <PluginRow key={plugin.name} plugin={plugin} onChanged={load} />
            ))}
          </ul>
        )}
      </section>
      <InstallBox plugins={plugins} onInstalled={load} />
    </div>
  );
}
