// Slash commands in the chat input: the suggestions while "/" and a partial name are typed, and
// what a message that starts with "/" becomes on sending (the chat's own commands, a listed
// command's template with its arguments, a skill's instruction). Plain functions, plus a cache
// of the listed commands and skills that the caller feeds with its own calls.

// The chat's own commands, in the order they are suggested. "init" and "review" send a fixed
// instruction; the others are carried out by the chat view.
export const builtinCommands = [
  { name: "init", description: "Изучить проект и записать AGENTS.md" },
  { name: "review", description: "Проверить незакоммиченные изменения" },
  { name: "compact", description: "Сжать историю чата в резюме", hint: "<что сохранить особо>" },
  { name: "plan", description: "Включить агента в режиме «Только план»", hint: "<задача>" },
  { name: "new", alias: "clear", description: "Новый чат" },
  { name: "model", description: "Выбрать модель" },
];

const instructions = {
  init:
    "Изучи этот проект: зачем он, как устроены его папки, как его собирать, запускать и тестировать, каких правил держится его код. " +
    "Затем запиши в корень проекта файл AGENTS.md — краткое руководство для агента, который будет работать с проектом: команды сборки, " +
    "запуска и тестов, устройство кода, принятые соглашения и то, на что стоит обратить внимание. Если AGENTS.md уже есть, уточни и дополни его.",
  review:
    "Проверь незакоммиченные изменения этого проекта (git status и git diff, новые файлы тоже): найди ошибки, пропущенные случаи, " +
    "проблемы безопасности и стиля. Перечисли замечания по файлам с номерами строк, от важных к мелким, и предложи исправления. " +
    "Файлы не меняй, пока я не попрошу.",
};

// The maximum number of suggestions shown at once.
export const suggestionLimit = 12;

const namePattern = /^\/([\p{L}\p{N}_-]+)(?:\s+([\s\S]*))?$/u;
const partialPattern = /^\s*\/([\p{L}\p{N}_-]*)$/u;

const textOf = (value) => (typeof value === "string" ? value : "");

// A listed command or skill as the chat input uses it; entries without a name are dropped.
function cleanList(list) {
  return (Array.isArray(list) ? list : [])
    .filter((entry) => entry && typeof entry.name === "string" && entry.name)
    .map((entry) => ({ ...entry, description: textOf(entry.description), hint: textOf(entry.hint), body: textOf(entry.body) }));
}

function ownCommand(name) {
  return builtinCommands.find((command) => command.name === name || command.alias === name) || null;
}

// A template with its arguments filled in, in one pass over the template: "$ARGUMENTS" is the
// arguments, "$" and one digit N the N-th word of them (empty when there is none). Text that the
// arguments bring in is never read for placeholders. Without any placeholder, the arguments
// follow the template after one blank line (whatever line ends the template had). The result
// is trimmed.
export function fillTemplate(body, args) {
  const words = args ? args.split(/\s+/u) : [];
  let placeholders = false;
  const filled = body.replace(/\$ARGUMENTS|\$([0-9])/g, (_, digit) => {
    placeholders = true;
    if (digit === undefined) return args;
    return words[Number(digit) - 1] ?? "";
  });
  return (placeholders || !args ? filled : `${filled.trimEnd()}\n\n${args}`).trim();
}

// What the typed `text` does when sent: {action: "send", text} sends that text (unchanged when it
// is no command); {action, args} with "new", "model", "plan" or "compact" is one of the chat's own
// commands, `args` the rest of the line. `commands` and `skills` are the listed ones; with
// `attachments` no own command applies.
export function expandSlash(text, { commands = [], skills = [], attachments = 0 } = {}) {
  const unchanged = { action: "send", text };
  const match = namePattern.exec(text.trim());
  if (!match) return unchanged;
  const [, name, rest = ""] = match;
  const args = rest.trim();
  const listedCommands = cleanList(commands);
  const listedSkills = cleanList(skills);
  const listed = (entry) => entry.name === name;
  const own = ownCommand(name);
  if (!attachments && own && !listedCommands.some(listed) && !listedSkills.some(listed)) {
    if (instructions[own.name]) return { action: "send", text: args ? `${instructions[own.name]}\n\n${args}` : instructions[own.name] };
    return { action: own.name, args };
  }
  const command = listedCommands.find(listed);
  if (command) return { action: "send", text: fillTemplate(command.body, args) };
  const skill = listedSkills.find(listed);
  if (skill) {
    const sentence = `Используй навык «${skill.name}».`;
    return { action: "send", text: args ? `${sentence}\n\n${args}` : sentence };
  }
  return unchanged;
}

// Whether `text` is "/" and a partial name, the time to suggest.
export function typingSlashName(text) {
  return partialPattern.test(text);
}

// The suggestions for the typed `text` while it is "/" and a partial name: the own commands that
// no listed name replaces, then the listed commands, then the skills, each whose name (or an own
// command's alias) holds the typed part, compared in lower case; at most `suggestionLimit`.
// Each: {kind: "builtin" | "command" | "skill", name, description, hint}. None for other text.
export function slashSuggestions(text, { commands = [], skills = [] } = {}) {
  const match = partialPattern.exec(text);
  if (!match) return [];
  const part = match[1].toLowerCase();
  const holds = (name) => typeof name === "string" && name.toLowerCase().includes(part);
  const listedCommands = cleanList(commands);
  const listedSkills = cleanList(skills);
  const names = new Set([...listedCommands, ...listedSkills].map((entry) => entry.name));
  const entry = (kind, item, hint = "") => ({ kind, name: item.name, description: item.description || "", hint });
  return [
    ...builtinCommands
      .filter((command) => !names.has(command.name) && (holds(command.name) || holds(command.alias)))
      .map((command) => entry("builtin", command, command.hint || "")),
    ...listedCommands.filter((command) => holds(command.name)).map((command) => entry("command", command, command.hint)),
    ...listedSkills.filter((skill) => holds(skill.name)).map((skill) => entry("skill", skill)),
  ].slice(0, suggestionLimit);
}

// The fresh time of a fetched pair of lists.
export const listsFreshMs = 10000;

// The listed commands and skills of a project folder (null: none), asked through `call(name,
// args)` and kept `listsFreshMs`; a list that cannot be fetched counts as empty and is asked for
// again the next time. `get(cwd)` resolves with {commands, skills}.
export function slashLists(call, now = () => Date.now()) {
  const kept = new Map();
  const fetchList = (name, cwd) =>
    Promise.resolve()
      .then(() => call(name, { cwd }))
      .then(
        (list) => ({ list: Array.isArray(list) ? list : [], ok: true }),
        () => ({ list: [], ok: false }),
      );
  return {
    get(cwd = null) {
      const folder = typeof cwd === "string" ? cwd : null;
      const key = JSON.stringify(folder);
      const entry = kept.get(key);
      if (entry && now() - entry.at < listsFreshMs) return entry.lists;
      const fresh = { at: now() };
      fresh.lists = Promise.all([fetchList("commands_list", folder), fetchList("skills_list", folder)]).then(([commands, skills]) => {
        if (!commands.ok || !skills.ok) {
          if (kept.get(key) === fresh) kept.delete(key);
        }
        return { commands: commands.list, skills: skills.list };
      });
      kept.set(key, fresh);
      return fresh.lists;
    },
  };
}
