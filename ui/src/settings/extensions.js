// The Extensions settings' records: the project the page looks at (kept for the page, so that a
// chat's banner can open the page on its own folder), the folders to choose from, and how a
// project's hooks are shown. No calls here.
import { pageValue } from "../shared/page_value.js";
import { navigate, settingsRoute } from "../shared/router.js";

// The tabs, in their order; the route "/settings/extensions/<tab>" opens one.
export const extensionTabs = [
  { tab: "mcp", label: "MCP-серверы" },
  { tab: "hooks", label: "Хуки" },
  { tab: "skills", label: "Навыки" },
  { tab: "agents", label: "Субагенты" },
  { tab: "commands", label: "Команды" },
];

// The tabs of definitions kept as Markdown files (skills, subagents, slash commands): the kind
// the back end's commands take, the list command, the rows' test hook and the tab's words. They
// show every folder but a project's (the lists are asked without one).
export const definitionTabs = {
  skills: {
    kind: "skill",
    list: "skills_list",
    item: "skill-item",
    title: "Навыки",
    about: "Навык — папка с SKILL.md: указания, которые агент загружает, когда задача к ним подходит.",
    empty: "Навыков нет.",
  },
  agents: {
    kind: "agent",
    list: "agents_list",
    item: "agent-item",
    title: "Субагенты",
    about: "Субагент — файл .md с ролью и инструментами; агент поручает ему часть задачи.",
    empty: "Своих субагентов нет.",
  },
  commands: {
    kind: "command",
    list: "commands_list",
    item: "command-item",
    title: "Команды",
    about: "Команда — файл .md с шаблоном запроса; в чате её вызывают через «/» и имя.",
    empty: "Команд нет.",
  },
};

// Where a definition comes from, as the rows say it.
export function scopeLabel(scope) {
  if (scope === "user") return "ваш";
  if (scope === "project") return "проект";
  if (typeof scope === "string" && scope.startsWith("plugin:")) return `плагин «${scope.slice("plugin:".length)}»`;
  return typeof scope === "string" ? scope : "";
}

// The definitions whose name or description holds the typed filter (any letter case); broken
// entries of the answer are left out.
export function filterDefinitions(list, filter) {
  const typed = (typeof filter === "string" ? filter : "").trim().toLowerCase();
  const has = (value) => typeof value === "string" && value.toLowerCase().includes(typed);
  return (Array.isArray(list) ? list : []).filter((entry) => entry && typeof entry.name === "string" && (has(entry.name) || has(entry.description)));
}

export function currentTab(item) {
  return extensionTabs.find((entry) => entry.tab === item) ?? extensionTabs[0];
}

// The chosen project folder, or null for "Без проекта".
export const extensionsProject = pageValue(null);

// Opens the Extensions settings on `tab` with `folder` chosen.
export function openExtensions(folder, tab) {
  extensionsProject.set(folder || null);
  navigate(settingsRoute("extensions", tab));
}

// The folders to choose from: the project folders of the chats (their `cwd`), each once, in the
// list's order, then the chosen one when no chat has it (a folder picked in the dialog).
export function projectFolders(chats, chosen = null) {
  const folders = [];
  for (const chat of Array.isArray(chats) ? chats : []) {
    const folder = typeof chat?.cwd === "string" ? chat.cwd : "";
    if (folder.trim() && !folders.includes(folder)) folders.push(folder);
  }
  if (chosen && !folders.includes(chosen)) folders.push(chosen);
  return folders;
}

export const hookEvents = {
  PreToolUse: "до вызова инструмента",
  PostToolUse: "после вызова инструмента",
  UserPromptSubmit: "вопрос отправлен",
  Stop: "агент закончил",
};

// The tools a hook is for: its matcher, or every tool.
export function hookTools(hook) {
  return typeof hook?.matcher === "string" && hook.matcher ? hook.matcher : "все";
}

export function hookTimeout(hook) {
  return `${Number.isFinite(hook?.timeout) ? hook.timeout : 60} с`;
}

// A project's hooks (as hooks_project gives them) as the page shows them: "none" (no hooks),
// How a project's trust stands: "none" (nothing to trust), "untrusted", "trusted" or "changed"
// (trusted once, edited since). `present`: whether the project has anything to trust.
export function trustState(project, present) {
  if (!present) return "none";
  if (project.trusted) return "trusted";
  return project.changed ? "changed" : "untrusted";
}

const trustWords = { untrusted: "не одобрены", trusted: "одобрены", changed: "изменились" };

// The arguments of mcp_trust and hooks_trust: trusting sends the fingerprint of the project status
// (of mcp_project or hooks_project) whose files the confirmation showed; the back end refuses it
// when the files changed since.
export function trustArgs(cwd, trust, shown) {
  return trust ? { cwd, trust, fingerprint: shown?.fingerprint ?? "" } : { cwd, trust };
}

// A project's hooks (of hooks_project) as the tab shows them.
export function hooksState(project) {
  return trustState(project, Array.isArray(project?.hooks) && project.hooks.length > 0);
}

export const trustLabels = { none: "нет хуков", ...trustWords };
export const serverTrustLabels = { none: "нет серверов", ...trustWords };

// The commands that trusting a project lets run, each once, in file order.
export function distinctCommands(hooks) {
  const commands = [];
  for (const hook of Array.isArray(hooks) ? hooks : []) {
    if (typeof hook?.command === "string" && !commands.includes(hook.command)) commands.push(hook.command);
  }
  return commands;
}
