// A project folder on a server, in a container or in WSL: the kinds the dialog offers, their
// name lists and examples, the check's summary, and the parts of a remote folder's address
// ("ssh://user@host:22/srv/app") that the chat's header shows. The back end decides what a
// well-formed address is; the page only reads the ones it stored.
import { errorText, invoke } from "../shared/api.js";

const kinds = {
  ssh: { label: "SSH", list: "ssh_hosts", example: "host, user@host или user@host:2222" },
  docker: { label: "Docker", list: "docker_containers", example: "web или user@web" },
  wsl: { label: "WSL", list: "wsl_distros", example: "Ubuntu или user@Ubuntu" },
};

// The kinds to choose from: WSL only when there are distributions to reach.
export function remoteKinds(wslNames) {
  const offered = wslNames && wslNames.length > 0 ? ["ssh", "docker", "wsl"] : ["ssh", "docker"];
  return offered.map((value) => ({ value, label: kinds[value].label }));
}

export const targetExample = (kind) => (kinds[kind] || kinds.ssh).example;

// The names a kind suggests (hosts of ~/.ssh/config, running containers, distributions); the
// commands answer [] on any trouble, and so does this on anything else.
export async function loadRemoteNames(kind) {
  try {
    const names = await invoke((kinds[kind] || kinds.ssh).list);
    return Array.isArray(names) ? names.filter((name) => typeof name === "string" && name) : [];
  } catch {
    return [];
  }
}

// The names to show under the field while `typed` is in it: those holding it (any case), in the
// list's order, none once it names one exactly.
export function remoteSuggestions(names, typed, limit = 8) {
  const text = (typed || "").trim().toLowerCase();
  if (names.some((name) => name.toLowerCase() === text)) return [];
  return names.filter((name) => name.toLowerCase().includes(text)).slice(0, limit);
}

// "Linux 6.1 · git · rg": the system, then the tools found.
export function probeSummary(probe) {
  const parts = [probe && typeof probe.system === "string" && probe.system ? probe.system : "unknown"];
  if (probe && probe.git === true) parts.push("git");
  if (probe && probe.rg === true) parts.push("rg");
  return parts.join(" · ");
}

// What a check is asked about; an answer counts only while the fields still say the same.
export function checkRequest(kind, target, path) {
  return { kind, target: (target || "").trim(), path: (path || "").trim() };
}

export const sameRequest = (a, b) => !!a && !!b && a.kind === b.kind && a.target === b.target && a.path === b.path;

// Probes the folder: {request, url, probe} when it is there, else {request, error} with the back
// end's message. An answer without an address counts as a failure, so "Открыть" never stores one.
export async function checkRemote(request) {
  try {
    const value = await invoke("remote_check", request);
    if (!value || typeof value.url !== "string" || !value.url || !value.probe) throw "сервер ответил непонятно";
    return { request, url: value.url, probe: value.probe };
  } catch (error) {
    return { request, error: errorText(error) };
  }
}

const schemes = { "ssh://": "ssh", "docker://": "docker", "wsl://": "wsl" };

// {kind, target, path} of a remote folder's address; null for a local folder (or no folder).
export function remoteFolder(cwd) {
  if (typeof cwd !== "string") return null;
  const scheme = Object.keys(schemes).find((prefix) => cwd.startsWith(prefix));
  if (!scheme) return null;
  const rest = cwd.slice(scheme.length);
  const slash = rest.indexOf("/");
  const target = slash < 0 ? rest : rest.slice(0, slash);
  if (!target) return null;
  return { kind: schemes[scheme], target, path: slash < 0 ? "/" : rest.slice(slash) };
}

// How the header names where a remote folder is: "сервер host", "контейнер web", "WSL Ubuntu".
export function remotePlaceText({ kind, target }) {
  const word = { ssh: "сервер", docker: "контейнер", wsl: "WSL" }[kind];
  return `${word} ${target}`;
}
