// The Extensions settings' records: the project the page looks at (kept for the page, so that a
// chat's banner can open the page on its own folder), the folders to choose from, and how a
// project's hooks are shown, what a plugin brings and how the import's findings are grouped and
// picked. No calls here.
import { pageValue } from "../shared/page_value.js";
import { countText } from "../shared/plural.js";
import { navigate, settingsRoute } from "../shared/router.js";

// The tabs, in their order; the route "/settings/extensions/<tab>" opens one.
export const extensionTabs = [
  { tab: "mcp", label: "MCP-серверы" },
  { tab: "hooks", label: "Хуки" },
  { tab: "skills", label: "Навыки" },
  { tab: "agents", label: "Субагенты" },
  { tab: "commands", label: "Команды" },
  { tab: "plugins", label: "Плагины" },
  { tab: "import", label: "Импорт" },
];

// The tabs that look at the chosen project folder; the others show no project's things, so the
// chooser is not shown there.
const projectTabs = ["mcp", "hooks"];

export function showsProject(tab) {
  return projectTabs.includes(tab);
}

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

// What a plugin (of plugins_list or an offer of plugin_preview) brings, as one line:
// "3 команды · 2 навыка · 1 хук · MCP: a, b"; kinds it has none of are left out.
const pluginKinds = [
  ["commands", ["команда", "команды", "команд"]],
  ["agents", ["субагент", "субагента", "субагентов"]],
  ["skills", ["навык", "навыка", "навыков"]],
  ["hooks", ["хук", "хука", "хуков"]],
];

export function pluginContents(plugin) {
  const parts = [];
  for (const [key, forms] of pluginKinds) {
    const count = plugin?.[key];
    if (Number.isInteger(count) && count > 0) parts.push(countText(count, forms));
  }
  const servers = Array.isArray(plugin?.mcp) ? plugin.mcp.filter((name) => typeof name === "string" && name) : [];
  if (servers.length) parts.push(`MCP: ${servers.join(", ")}`);
  return parts.join(" · ");
}

// Whether an offer's plugin is installed: by the installed list once it is read (it changes with
// every install and removal after the preview), else as the preview said.
export function offerInstalled(offer, plugins) {
  if (Array.isArray(plugins)) return plugins.some((plugin) => plugin?.name === offer?.name);
  return offer?.installed === true;
}

// The kinds of the import's findings, in the order the tab shows them, with their headings.
export const importKinds = [
  ["mcp", "MCP-серверы"],
  ["skill", "Навыки"],
  ["command", "Команды"],
  ["agent", "Субагенты"],
  ["instructions", "Инструкции"],
];

// The findings of import_scan grouped by tool (in the order the scan met the tools), then by kind
// (in the order above): [{agent, kinds: [{kind, title, items: [{item, index}]}]}]. `index` is the
// item's place in the scan (ids may repeat). Items of another kind are left out.
export function groupImportItems(items) {
  const tools = [];
  (Array.isArray(items) ? items : []).forEach((item, index) => {
    const kind = importKinds.find(([key]) => key === item?.kind);
    if (!kind) return;
    const agent = typeof item.agent === "string" ? item.agent : "";
    let tool = tools.find((entry) => entry.agent === agent);
    if (!tool) {
      tool = { agent, byKind: new Map() };
      tools.push(tool);
    }
    if (!tool.byKind.has(kind[0])) tool.byKind.set(kind[0], []);
    tool.byKind.get(kind[0]).push({ item, index });
  });
  return tools.map(({ agent, byKind }) => ({
    agent,
    kinds: importKinds.filter(([key]) => byKind.has(key)).map(([kind, title]) => ({ kind, title, items: byKind.get(kind) })),
  }));
}

// An item with a problem cannot be imported; one of a kind the tab does not show is never picked.
export function importPickable(item) {
  return typeof item?.id === "string" && !item.problem && importKinds.some(([kind]) => kind === item.kind);
}

// The ids ticked at first: items that can be imported and are not in the program yet.
export function initialImportPicks(items) {
  const picks = new Set();
  for (const item of Array.isArray(items) ? items : []) {
    if (importPickable(item) && !item.exists) picks.add(item.id);
  }
  return picks;
}

// The ids import_apply gets: the picked ones that can be imported, each once, in the scan's order.
export function importIds(items, picks) {
  const ids = [];
  for (const item of Array.isArray(items) ? items : []) {
    if (importPickable(item) && picks.has(item.id) && !ids.includes(item.id)) ids.push(item.id);
  }
  return ids;
}
