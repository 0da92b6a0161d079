// The controls under the composer: the agent switch with its permission mode, and the chat's
// project folder (chosen in the system's folder dialog).
import { Select, Switch } from "../settings/controls.jsx";
import { agentModes } from "./agent.js";

function folderName(path) {
  const parts = path.split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

export function AgentControls({ agentOn, mode, cwd, running, onToggle, onMode, onPickFolder }) {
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
    </div>
  );
}
