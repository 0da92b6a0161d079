// Whether a chat's project folder holds MCP servers or hooks that do not run because the user
// has not trusted them (or edited them since), and what the chat's banner says of it. No calls.
import { hooksState } from "../settings/extensions.js";
import { projectState } from "../settings/mcp.js";

// `mcp`: mcp_project's answer, `hooks`: hooks_project's (either null when not known). Null when
// nothing waits for the user; else {tab, text}: the Extensions tab to open and the banner's text.
export function projectTrustNeed(mcp, hooks) {
  const servers = Array.isArray(mcp?.servers) && mcp.servers.length > 0 ? projectState(mcp) : "none";
  const hookState = hooks ? hooksState(hooks) : "none";
  const waiting = (state) => state === "untrusted" || state === "changed";
  const serversWait = waiting(servers);
  const hooksWait = waiting(hookState);
  if (!serversWait && !hooksWait) return null;
  const what = serversWait && hooksWait ? "MCP-серверы и хуки" : serversWait ? "MCP-серверы" : "хуки";
  const changed = (serversWait && servers === "changed") || (hooksWait && hookState === "changed");
  const text = changed
    ? `${what[0].toUpperCase()}${what.slice(1)} папки проекта изменились после одобрения и не запускаются, пока вы не одобрите их снова.`
    : `В папке проекта есть ${what}: они не запускаются, пока вы им не доверяете.`;
  return { tab: serversWait ? "mcp" : "hooks", text };
}
