// "На сервере…": a project folder on an SSH host, in a Docker container or a WSL distribution.
// The user picks the kind and the target (suggested from the kind's list), types the folder,
// checks it (remote_check probes it there) and opens it: the chat keeps the checked address as
// its folder. Only the answer to the fields as they still stand counts.
import { useEffect, useRef, useState } from "preact/hooks";
import { useDismiss } from "../shared/hooks.js";
import { checkRemote, checkRequest, loadRemoteNames, probeSummary, remoteKinds, remoteSuggestions, sameRequest, targetExample } from "./remote.js";

export function RemoteDialog({ onUse, onClose }) {
  const box = useDismiss(true, onClose);
  const [wslNames, setWslNames] = useState([]);
  const [names, setNames] = useState({});
  const [kind, setKind] = useState("ssh");
  const [target, setTarget] = useState("");
  const [path, setPath] = useState("");
  const [checking, setChecking] = useState(null);
  const [outcome, setOutcome] = useState(null);
  const [typing, setTyping] = useState(false);
  const current = checkRequest(kind, target, path);
  const latest = useRef(current);
  latest.current = current;
  const targetField = useRef(null);

  useEffect(() => {
    targetField.current?.focus();
  }, []);

  useEffect(() => {
    loadRemoteNames("wsl").then((list) => {
      setWslNames(list);
      setNames((known) => ({ ...known, wsl: list }));
    });
  }, []);

  useEffect(() => {
    if (names[kind]) return;
    loadRemoteNames(kind).then((list) => setNames((known) => ({ ...known, [kind]: list })));
  }, [kind]);

  function check() {
    const request = current;
    setChecking(request);
    setOutcome(null);
    checkRemote(request).then((answer) => {
      if (sameRequest(latest.current, request)) setOutcome(answer);
      setChecking((now) => (now === request ? null : now));
    });
  }

  const fresh = outcome && sameRequest(outcome.request, current) ? outcome : null;
  const running = !!checking && sameRequest(checking, current);
  const suggestions = typing ? remoteSuggestions(names[kind] || [], target) : [];
  const onKey = (event) => {
    if (event.key === "Enter" && current.target && !running) check();
  };

  return (
    <div class="remote-backdrop">
      <div class="remote-dialog" role="dialog" aria-label="Папка на сервере" data-test="remote-dialog" ref={box}>
        <div class="remote-dialog-title">Папка на сервере</div>
        <div class="remote-kinds" role="group" aria-label="Куда подключиться">
          {remoteKinds(wslNames).map((option) => (
            <button
              type="button"
              key={option.value}
              class={`remote-kind ${option.value === kind ? "chosen" : ""}`}
              data-test="remote-kind"
              data-kind={option.value}
              aria-pressed={option.value === kind}
              onClick={() => setKind(option.value)}
            >
              {option.label}
            </button>
          ))}
        </div>
        <label class="remote-field">
          <span>{kind === "ssh" ? "Сервер" : kind === "docker" ? "Контейнер" : "Дистрибутив"}</span>
          <input
            class="field"
            data-test="remote-target"
            ref={targetField}
            value={target}
            placeholder={targetExample(kind)}
            autocomplete="off"
            spellcheck={false}
            onInput={(event) => {
              setTarget(event.currentTarget.value);
              setTyping(true);
            }}
            onFocus={() => setTyping(true)}
            onKeyDown={onKey}
          />
        </label>
        {suggestions.length > 0 && (
          <div class="remote-suggestions">
            {suggestions.map((name) => (
              <button
                type="button"
                key={name}
                class="remote-suggestion"
                data-test="remote-suggestion"
                data-name={name}
                onClick={() => {
                  setTarget(name);
                  setTyping(false);
                }}
              >
                {name}
              </button>
            ))}
          </div>
        )}
        <label class="remote-field">
          <span>Папка</span>
          <input
            class="field"
            data-test="remote-path"
            value={path}
            placeholder="~"
            autocomplete="off"
            spellcheck={false}
            onInput={(event) => setPath(event.currentTarget.value)}
            onFocus={() => setTyping(false)}
            onKeyDown={onKey}
          />
        </label>
        {fresh && fresh.error && (
          <div class="remote-error error-text" data-test="remote-error">
            {fresh.error}
          </div>
        )}
        {fresh && !fresh.error && (
          <div class="remote-probe" data-test="remote-probe">
            <div class="remote-probe-path">{fresh.probe.path}</div>
            <div class="muted">{probeSummary(fresh.probe)}</div>
          </div>
        )}
        <div class="remote-actions">
          <button type="button" class="button ghost" onClick={onClose}>
            Отмена
          </button>
          <button type="button" class="button ghost" data-test="remote-check" disabled={!current.target || running} onClick={check}>
            {running && <span class="spinner" aria-hidden="true" />}
            Проверить
          </button>
          <button
            type="button"
            class="button primary"
            data-test="remote-use"
            disabled={!fresh || !!fresh.error}
            onClick={() => {
              onUse(fresh.url);
              onClose();
            }}
          >
            Открыть
          </button>
        </div>
      </div>
    </div>
  );
}
