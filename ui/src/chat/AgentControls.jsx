// The controls under the composer: the agent switch with its permission mode, and the chat's
// project folder: a local one chosen in the system's folder dialog, or one on a server, in a
// container or in WSL chosen in "На сервере…".
import { useState } from "preact/hooks";
import { Select, Switch } from "../settings/controls.jsx";
import { agentModes } from "./agent.js";
import { remoteFolder } from "./remote.js";
import { RemoteDialog } from "./RemoteDialog.jsx";

// The folder's last name; a remote folder's from its path, its target's for the root.
function folderName(cwd) {
  const remote = remoteFolder(cwd);
  const path = remote ? remote.path : cwd;
  const parts = path.split("/").filter(Boolean);
  if (parts.length) return parts[parts.length - 1];
  return remote ? remote.target : path;
}

export function ServerIcon() {
  return (
    <svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true" class="server-icon">
      <rect x="4" y="4" width="16" height="7" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.6" />
      <rect x="4" y="13" width="16" height="7" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.6" />
      <circle cx="8" cy="7.5" r="1" fill="currentColor" />
      <circle cx="8" cy="16.5" r="1" fill="currentColor" />
    </svg>
  );
}

export function AgentControls({ agentOn, mode, cwd, running, onToggle, onMode, onPickFolder, onRemoteFolder }) {
  const [remote, setRemote] = useState(false);
  return (
    <div class="composer-tools">
      <label class="agent-switch" title="Агент работает с файлами и командами в папке проекта">
        <Switch test="agent-mode" label="Агент" checked={agentOn} disabled={running} onChange={onToggle} />
        <span>Агент</span>
      </label>
      {agentOn && (
        <Select test="agent-permission" label="Режим агента" value={mode} options={agentModes} onChange={onMode} />
      )}
      <button type="button" class="folder-button" data-test="project-folder" title={cwd || "Выбрать папку проекта"} disabled={running} onClick={onPickFolder}>
        <svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true">
          <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" fill="none" stroke="currentColor" stroke-width="1.6" />
        </svg>
        <span>{cwd ? folderName(cwd) : "Папка проекта"}</span>
      </button>
      <button type="button" class="folder-button" data-test="remote-open" title="Папка на сервере, в контейнере Docker или в WSL" disabled={running} onClick={() => setRemote(true)}>
        <ServerIcon />
        <span>На сервере…</span>
      </button>
      {remote && <RemoteDialog onUse={onRemoteFolder} onClose={() => setRemote(false)} />}
    </div>
  );
}
