// The MCP-серверы tab: the chosen project's servers and their trust, every server that applies
// (mcp_list for that folder) with its state and tools, the switches and actions of the user's own
// servers, and the form that adds one. While a server connects the list is asked again after 1,
// 2, 4… seconds; both are read again when the window takes the focus.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { ConfirmButton, Switch } from "./controls.jsx";
import {
  hiddenUserServers,
  kindLabel,
  nextPollDelay,
  projectLabels,
  projectState,
  rowsSettling,
  serverStates,
  serverTrustLines,
  sourceLabel,
  toolCountLabel,
  userConfigHidden,
} from "./mcp.js";
import { trustArgs } from "./extensions.js";
import { McpServerForm } from "./McpServerForm.jsx";

function ProjectPanel({ info, error, onTrust }) {
  const state = projectState(info);
  const servers = Array.isArray(info?.servers) ? info.servers : [];
  return (
    <section class="settings-section">
      <div class="ext-section-head">
        <div>
          <h2 class="settings-section-title">Серверы проекта</h2>
          {info?.file && <div class="muted ext-path">{info.file}</div>}
        </div>
        {info && <span class={`ext-state ${state}`}>{projectLabels[state]}</span>}
      </div>
      {error && <p class="error-text">{error}</p>}
      {info?.error && (
        <div class="ext-banner error" role="alert">
          {info.error}
        </div>
      )}
      {info && state === "none" && (
        <div class="settings-empty muted">В этой папке нет .mcp.json и .velmo/mcp.json.</div>
      )}
      {servers.length > 0 && (
        <table class="ext-table">
          <tbody>
            {servers.map((server) => (
              <tr key={server.name}>
                <td class="ext-event">{server.name}</td>
                <td class="ext-nowrap muted">{kindLabel(server.kind)}</td>
                <td class="ext-mono ext-command">{server.what}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {servers.length > 0 && (state === "untrusted" || state === "changed") && (
        <div class="ext-trust">
          <p class="muted">
            {state === "changed"
              ? "Файлы серверов изменились после одобрения: серверы проекта не запускаются, пока вы не одобрите их снова."
              : "Серверы проекта не запускаются, пока вы им не доверяете."}
          </p>
          <ConfirmButton
            label="Доверять"
            test="mcp-trust"
            question="В ответах агента в этой папке будут запускаться:"
            details={
              <ul class="ext-commands" data-test="mcp-trust-details">
                {servers.map((server) => {
                  const lines = serverTrustLines(server);
                  return (
                    <li key={server.name} class="ext-mono">
                      {lines.head}
                      {lines.details.length > 0 && (
                        <ul class="ext-trust-details">
                          {lines.details.map((line) => (
                            <li key={line}>{line}</li>
                          ))}
                        </ul>
                      )}
                    </li>
                  );
                })}
              </ul>
            }
            confirmLabel="Доверять"
            onConfirm={() => onTrust(true, info)}
          />
        </div>
      )}
      {state === "trusted" && (
        <div class="ext-trust">
          <p class="muted">Серверы проекта запускаются в ответах агента в этой папке.</p>
          <button type="button" class="button ghost danger" data-test="mcp-untrust" onClick={() => onTrust(false)}>
            Отозвать
          </button>
        </div>
      )}
    </section>
  );
}

function ServerRow({ row, onAction, onEdit }) {
  const [open, setOpen] = useState(false);
  const tools = Array.isArray(row.tools) ? row.tools : [];
  const own = row.source === "user";
  return (
    <li class={`mcp-server ${open ? "open" : ""}`} data-test="mcp-server" data-name={row.name} data-state={row.state} data-source={row.source}>
      <div class="mcp-server-head">
        <button type="button" class="mcp-server-main" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span class="mcp-server-name">{row.name}</span>
          <span class="badge">{kindLabel(row.kind)}</span>
          <span class="badge">{sourceLabel(row.source)}</span>
          <span class={`ext-state ${row.state}`}>{serverStates[row.state] ?? row.state}</span>
          <span class="muted mcp-server-count">{toolCountLabel(row.toolCount ?? tools.length)}</span>
        </button>
        {own && (
          <div class="provider-item-actions">
            <Switch test="mcp-toggle" label="Включён" checked={row.enabled} onChange={(enabled) => onAction("mcp_toggle", { name: row.name, enabled })} />
            <button type="button" class="button ghost" data-test="mcp-edit" onClick={() => onEdit(row)}>
              Изменить
            </button>
            <button type="button" class="button ghost" data-test="mcp-restart" disabled={!row.enabled} onClick={() => onAction("mcp_restart", { name: row.name })}>
              Перезапустить
            </button>
            <ConfirmButton
              label="Удалить"
              test="mcp-remove"
              question={`Удалить «${row.name}» из вашего конфига?`}
              onConfirm={() => onAction("mcp_remove", { name: row.name })}
            />
          </div>
        )}
      </div>
      {row.error && (
        <div class="ext-banner error mcp-server-error" data-test="mcp-server-error">
          {row.error}
        </div>
      )}
      {open && (
        <div class="mcp-server-body">
          <ul class="mcp-tools" data-test="mcp-tools">
            {tools.map((name) => (
              <li key={name} class="ext-mono">
                {name}
              </li>
            ))}
          </ul>
          {tools.length === 0 && !row.error && <div class="muted">Инструментов пока нет.</div>}
        </div>
      )}
    </li>
  );
}

export function McpTab({ project }) {
  const [rows, setRows] = useState(null);
  const [listError, setListError] = useState("");
  const [info, setInfo] = useState(null);
  const [infoError, setInfoError] = useState("");
  const [actionError, setActionError] = useState("");
  const [trustError, setTrustError] = useState("");
  const [adding, setAdding] = useState(false);
  // The user server being changed in place (its row), or null.
  const [editing, setEditing] = useState(null);
  const latest = useRef(0);
  const delay = useRef(0);
  const timer = useRef(null);

  const loadList = () => {
    clearTimeout(timer.current);
    const ticket = ++latest.current;
    invoke("mcp_list", project ? { cwd: project } : {}).then(
      (list) => {
        if (ticket !== latest.current) return;
        const next = Array.isArray(list) ? list : [];
        setRows(next);
        setListError("");
        if (rowsSettling(next)) {
          delay.current = nextPollDelay(delay.current);
          timer.current = setTimeout(loadList, delay.current);
        } else {
          delay.current = 0;
        }
      },
      (failure) => {
        if (ticket !== latest.current) return;
        setRows(null);
        setListError(errorText(failure));
      },
    );
  };
  const loadProject = () => {
    if (!project) return;
    invoke("mcp_project", { cwd: project }).then(
      (value) => {
        setInfo(value);
        setInfoError("");
      },
      (failure) => setInfoError(errorText(failure)),
    );
  };
  // After a change the list starts again from the shortest wait.
  const reload = () => {
    delay.current = 0;
    loadList();
    loadProject();
  };
  useEffect(() => {
    reload();
    window.addEventListener("focus", reload);
    return () => {
      window.removeEventListener("focus", reload);
      clearTimeout(timer.current);
      latest.current += 1;
    };
  }, [project]);

  const act = (command, args) => {
    setActionError("");
    invoke(command, args)
      .catch((failure) => setActionError(errorText(failure)))
      .finally(reload);
  };
  // `shown`: the project status whose servers the confirmation listed.
  const trust = (value, shown) => {
    setTrustError("");
    invoke("mcp_trust", trustArgs(project, value, shown))
      .catch((failure) => setTrustError(errorText(failure)))
      .finally(reload);
  };
  const blocked = project && userConfigHidden(info);

  return (
    <div class="ext-mcp">
      {project && <ProjectPanel info={info} error={trustError || infoError} onTrust={trust} />}
      <section class="settings-section">
        <div class="ext-section-head">
          <div>
            <h2 class="settings-section-title">Серверы</h2>
            <div class="muted ext-small">Инструменты серверов получает агент; серверы подключаются, когда они нужны.</div>
          </div>
          {!adding && !editing && (
            <button type="button" class="button primary" data-test="mcp-add" disabled={!rows} onClick={() => setAdding(true)}>
              Добавить сервер
            </button>
          )}
        </div>
        {(adding || editing) && rows && (
          <McpServerForm
            key={editing ? `edit:${editing.name}` : "add"}
            rows={rows}
            editing={editing}
            blocked={blocked ? hiddenUserServers : ""}
            onDone={(saved) => {
              setAdding(false);
              setEditing(null);
              if (saved) reload();
            }}
          />
        )}
        {listError && <div class="ext-banner error">{listError}</div>}
        {actionError && <p class="error-text">{actionError}</p>}
        {rows && rows.length === 0 && <div class="settings-empty muted">Серверов нет.</div>}
        {rows && rows.length > 0 && (
          <ul class="mcp-list">
            {rows.map((row) => (
              <ServerRow
                key={`${row.source}:${row.name}:${row.state === "untrusted"}`}
                row={row}
                onAction={act}
                onEdit={(chosen) => {
                  setAdding(false);
                  setEditing(chosen);
                }}
              />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
