// The banner of a chat whose project folder holds MCP servers or hooks waiting for the user's
// trust; it leads to the Extensions settings on that folder. Asked when the chat opens (coming
// back from the settings opens it again) and when its folder changes.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../shared/api.js";
import { openExtensions } from "../settings/extensions.js";
import { projectTrustNeed } from "./projectTrust.js";

export function ProjectTrustBanner({ cwd }) {
  const [need, setNeed] = useState(null);
  useEffect(() => {
    setNeed(null);
    if (!cwd) return undefined;
    let live = true;
    const ask = (command) => invoke(command, { cwd }).catch(() => null);
    Promise.all([ask("mcp_project"), ask("hooks_project")]).then(([mcp, hooks]) => live && setNeed(projectTrustNeed(mcp, hooks)));
    return () => {
      live = false;
    };
  }, [cwd]);
  if (!need) return null;
  return (
    <div class="chat-notice project-trust" role="status" data-test="project-trust-banner">
      <span>{need.text}</span>
      <button type="button" class="button ghost" onClick={() => openExtensions(cwd, need.tab)}>
        Открыть расширения
      </button>
    </div>
  );
}
