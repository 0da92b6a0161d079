// The Hooks tab: the user's hooks from hooks.json, and the chosen project's hooks with their
// trust. Both are read again when the window comes back to the front (the files are edited in
// another program).
import { useEffect, useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { ConfirmButton } from "./controls.jsx";
import { distinctCommands, hookEvents, hooksState, hookTimeout, hookTools, trustArgs, trustLabels } from "./extensions.js";

// Runs `load` now and whenever the window takes the focus again.
export function useLoadOnFocus(load, deps) {
  useEffect(() => {
    load();
    window.addEventListener("focus", load);
    return () => window.removeEventListener("focus", load);
  }, deps);
}

function HookTable({ hooks, scope }) {
  return (
    <table class="ext-table">
      <thead>
        <tr>
          <th>Событие</th>
          <th>Инструменты</th>
          <th>Команда</th>
          <th>Тайм-аут</th>
        </tr>
      </thead>
      <tbody>
        {hooks.map((hook, index) => (
          <tr key={index} data-test="hook-row" data-event={hook.event} data-scope={scope}>
            <td>
              <div class="ext-event">{hook.event}</div>
              <div class="muted ext-small">{hookEvents[hook.event] ?? ""}</div>
            </td>
            <td class="ext-mono">{hookTools(hook)}</td>
            <td class="ext-mono ext-command">{hook.command}</td>
            <td class="ext-nowrap">{hookTimeout(hook)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function HooksError({ text, scope }) {
  return (
    <div class="ext-banner error" role="alert" data-test="hooks-error" data-scope={scope}>
      {text}
    </div>
  );
}

function UserHooks() {
  const [list, setList] = useState(null);
  const [error, setError] = useState("");
  const load = () =>
    invoke("hooks_list").then(
      (value) => {
        setList(value);
        setError("");
      },
      (failure) => setError(errorText(failure)),
    );
  useLoadOnFocus(load, []);
  const open = async () => {
    setError("");
    try {
      const path = await invoke("hooks_file");
      await invoke("fs_open", { path });
    } catch (failure) {
      setError(errorText(failure));
    }
    load();
  };
  const hooks = Array.isArray(list?.hooks) ? list.hooks : [];
  return (
    <section class="settings-section">
      <div class="ext-section-head">
        <div>
          <h2 class="settings-section-title">Ваши хуки</h2>
          {list?.path && <div class="muted ext-path">{list.path}</div>}
        </div>
        <button type="button" class="button" data-test="hooks-open" onClick={open}>
          Открыть hooks.json
        </button>
      </div>
      {error && <p class="error-text">{error}</p>}
      {list?.error && <HooksError text={list.error} scope="user" />}
      {list && hooks.length === 0 && !list.error && (
        <div class="settings-empty muted">
          {list.exists ? "В hooks.json нет хуков." : "Хуков нет."} Хук — команда, которую агент запускает до и после
          вызова инструмента, при отправке вопроса и когда заканчивает ответ.
        </div>
      )}
      {hooks.length > 0 && <HookTable hooks={hooks} scope="user" />}
    </section>
  );
}

function ProjectHooks({ folder }) {
  const [project, setProject] = useState(null);
  const [error, setError] = useState("");
  const load = () =>
    invoke("hooks_project", { cwd: folder }).then(
      (value) => {
        setProject(value);
        setError("");
      },
      (failure) => setError(errorText(failure)),
    );
  useLoadOnFocus(load, [folder]);
  // Trusting sends the fingerprint of the hooks and files the confirmation showed.
  const trust = (value, shown) =>
    invoke("hooks_trust", trustArgs(folder, value, shown)).then(load, (failure) => setError(errorText(failure)));
  const scripts = Array.isArray(project?.scripts) ? project.scripts : [];
  const state = project ? hooksState(project) : null;
  const hooks = Array.isArray(project?.hooks) ? project.hooks : [];
  const files = Array.isArray(project?.files) ? project.files : [];
  return (
    <section class="settings-section">
      <div class="ext-section-head">
        <div>
          <h2 class="settings-section-title">Хуки проекта</h2>
          {files.map((file) => (
            <div key={file} class="muted ext-path">
              {file}
            </div>
          ))}
        </div>
        {state && (
          <span class={`ext-state ${state}`} data-test="hooks-state" data-state={state}>
            {trustLabels[state]}
          </span>
        )}
      </div>
      {error && <p class="error-text">{error}</p>}
      {project?.error && <HooksError text={project.error} scope="project" />}
      {state === "none" && !project.error && (
        <div class="settings-empty muted">В .velmo/hooks.json и .claude/settings.json этой папки хуков нет.</div>
      )}
      {hooks.length > 0 && <HookTable hooks={hooks} scope="project" />}
      {(state === "untrusted" || state === "changed") && (
        <div class="ext-trust">
          <p class="muted">
            {state === "changed"
              ? "Хуки изменились после одобрения и не запускаются, пока вы не одобрите их снова."
              : "Хуки проекта не запускаются, пока вы им не доверяете."}
          </p>
          <ConfirmButton
            label="Доверять"
            test="hooks-trust"
            question="Эти команды будут запускаться в ответах агента в этой папке:"
            details={
              <>
                <ul class="ext-commands">
                  {distinctCommands(hooks).map((command) => (
                    <li key={command} class="ext-mono">
                      {command}
                    </li>
                  ))}
                </ul>
                {scripts.length > 0 && (
                  <>
                    <p class="muted">Файлы проекта, которые они запускают (изменение файла снимет доверие):</p>
                    <ul class="ext-commands" data-test="hooks-trust-scripts">
                      {scripts.map((path) => (
                        <li key={path} class="ext-mono">
                          {path}
                        </li>
                      ))}
                    </ul>
                  </>
                )}
              </>
            }
            confirmLabel="Доверять"
            onConfirm={() => trust(true, project)}
          />
        </div>
      )}
      {state === "trusted" && (
        <div class="ext-trust">
          <p class="muted">Хуки проекта запускаются в ответах агента в этой папке.</p>
          <button type="button" class="button ghost danger" data-test="hooks-untrust" onClick={() => trust(false)}>
            Отозвать доверие
          </button>
        </div>
      )}
    </section>
  );
}

export function HooksTab({ project }) {
  return (
    <div class="ext-hooks">
      <UserHooks />
      {project && <ProjectHooks folder={project} />}
    </div>
  );
}
