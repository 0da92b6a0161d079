// The MCP-серверы tab's records: how a server row (of mcp_list) and a project (of mcp_project)
// are shown, when the list is asked again, and the user configuration that the add form and the
// whole-file editor hand to mcp_save. No calls here.

import { countText } from "../shared/plural.js";
import { serverTrustLabels, trustState } from "./extensions.js";

export const serverStates = {
  connected: "подключён",
  connecting: "подключается…",
  error: "ошибка",
  disabled: "выключен",
  untrusted: "не одобрен",
  disconnected: "не подключён",
};

export const serverKinds = [
  { value: "stdio", label: "Программа (stdio)" },
  { value: "http", label: "HTTP" },
  { value: "sse", label: "SSE" },
];

export function kindLabel(kind) {
  return serverKinds.find((item) => item.value === kind)?.label ?? kind;
}

export function sourceLabel(source) {
  return source === "user" ? "ваш" : "проект";
}

export function toolCountLabel(count) {
  return countText(count, ["инструмент", "инструмента", "инструментов"]);
}

// A row whose connect the list started or that is connecting: the tab asks again.
export function rowsSettling(rows) {
  return (Array.isArray(rows) ? rows : []).some((row) => row.state === "connecting" || row.state === "disconnected");
}

// The next wait before the list is asked again: 1, 2, 4… seconds, at most 32.
export function nextPollDelay(previous) {
  return previous ? Math.min(previous * 2, 32000) : 1000;
}

// A project (of mcp_project) as the panel shows it: "none" without project files, else its trust.
export function projectState(project) {
  return trustState(project, Boolean(project?.file));
}

export const projectLabels = serverTrustLabels;

const listed = (value) => (Array.isArray(value) ? value : []);

// What trusting a project (of mcp_project) starts, as its confirmation lists it: per server what it
// runs, then every variable of its environment and header (values come masked, with the
// variables of your environment they take named), then those variables of your environment.
export function serverTrustLines(server) {
  const details = [
    ...listed(server?.env).map((pair) => `окружение: ${pair.name}=${pair.value}`),
    ...listed(server?.headers).map((pair) => `заголовок: ${pair.name}: ${pair.value}`),
  ];
  const vars = listed(server?.vars);
  if (vars.length > 0) details.push(`из вашего окружения: ${vars.join(", ")}`);
  return { head: `${server?.name}: ${server?.what}`, details };
}

// The user's own configuration as the list shows it: each user row's entry as written.
export function userConfig(rows) {
  const servers = {};
  for (const row of Array.isArray(rows) ? rows : []) {
    if (row.source === "user") servers[row.name] = row.config;
  }
  return { mcpServers: servers };
}

// With a trusted project whose files declare servers, the list shows the project's server in place
// of a user server of the same name: a configuration made from that list would lose the user's.
export function userConfigHidden(project) {
  return projectState(project) === "trusted" && Array.isArray(project.servers) && project.servers.length > 0;
}

export const hiddenUserServers =
  "Серверы этого проекта могут закрывать ваши одноимённые — чтобы изменить свой конфиг, выберите «Без проекта».";

export function emptyServerForm() {
  return { name: "", kind: "stdio", command: "", args: "", env: [], url: "", headers: [], timeout: "" };
}

// Name/value rows as an object; rows without a name are left out, a later name wins.
function pairs(rows) {
  const object = {};
  for (const row of rows) {
    const name = row.name.trim();
    if (name) object[name] = row.value;
  }
  return Object.keys(object).length ? object : null;
}

// The entry of the form in the configuration's format. Nothing is checked here that mcp_save
// checks itself: a timeout that is not a whole number goes as typed, and its refusal names it.
export function serverEntry(form) {
  const entry = {};
  if (form.kind === "stdio") {
    entry.command = form.command.trim();
    const args = form.args.split("\n").map((line) => line.replace(/\r$/, "")).filter((line) => line.trim() !== "");
    if (args.length) entry.args = args;
    const env = pairs(form.env);
    if (env) entry.env = env;
  } else {
    entry.type = form.kind;
    entry.url = form.url.trim();
    const headers = pairs(form.headers);
    if (headers) entry.headers = headers;
  }
  const timeout = form.timeout.trim();
  if (timeout) entry.timeout = /^\d+$/.test(timeout) ? Number(timeout) : timeout;
  return entry;
}

// A program's field holds one program: a line with blanks in it is a command with its arguments,
// which would be run as one program name.
export const commandWithSpaces =
  "В поле «Команда» — только программа, без пробелов. Аргументы впишите в поле «Аргументы», по одному в строке: например, команда «npx», аргументы «-y» и «@modelcontextprotocol/server-everything».";

// The form's own refusal, or "" when mcp_save may judge the rest.
export function serverFormError(form) {
  if (form.kind === "stdio" && /\s/.test(form.command.trim())) return commandWithSpaces;
  return "";
}

// The members of an entry that the form sets; the others (a "disabled" flag, members of other
// tools) are kept as they were when a server is changed.
const formMembers = ["command", "args", "env", "type", "url", "headers", "timeout"];

// The form filled from a user server's entry (a row's `config`), to change it in place.
export function formFromEntry(name, entry) {
  const config = entry && typeof entry === "object" ? entry : {};
  const remote = config.type === "http" || config.type === "sse" || (config.type === undefined && typeof config.url === "string");
  const rows = (object) =>
    object && typeof object === "object" && !Array.isArray(object) ? Object.entries(object).map(([key, value]) => ({ name: key, value: String(value) })) : [];
  return {
    ...emptyServerForm(),
    name,
    kind: remote ? (config.type === "sse" ? "sse" : "http") : "stdio",
    command: typeof config.command === "string" ? config.command : "",
    args: Array.isArray(config.args) ? config.args.map(String).join("\n") : "",
    env: rows(config.env),
    url: typeof config.url === "string" ? config.url : "",
    headers: rows(config.headers),
    timeout: config.timeout === undefined || config.timeout === null ? "" : String(config.timeout),
  };
}

// The whole user configuration with the form's server added, or, with `editing` (the name of the
// user server being changed), that server replaced in its place: {config} for mcp_save, or {error}.
export function configWithServer(rows, form, editing = null) {
  const refused = serverFormError(form);
  if (refused) return { error: refused };
  const config = userConfig(rows);
  const name = form.name.trim();
  if (name && name !== editing && Object.hasOwn(config.mcpServers, name)) return { error: `Сервер «${name}» уже есть` };
  if (editing === null || !Object.hasOwn(config.mcpServers, editing)) {
    config.mcpServers[name] = serverEntry(form);
    return { config };
  }
  const servers = {};
  for (const [key, entry] of Object.entries(config.mcpServers)) {
    if (key !== editing) {
      servers[key] = entry;
      continue;
    }
    const kept = Object.fromEntries(Object.entries(entry || {}).filter(([member]) => !formMembers.includes(member)));
    servers[name] = { ...kept, ...serverEntry(form) };
  }
  return { config: { ...config, mcpServers: servers } };
}

// The whole file as typed in the editor: {config} or {error}.
export function configFromText(text) {
  try {
    return { config: JSON.parse(text) };
  } catch (error) {
    return { error: `Текст не разбирается как JSON: ${error.message}` };
  }
}

export function configText(rows) {
  return JSON.stringify(userConfig(rows), null, 2);
}
