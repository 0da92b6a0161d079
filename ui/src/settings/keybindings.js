// The menu commands whose keys the user may change, with their default accelerators (the same
// table the back end keeps) and the labels of their menu items.
export const defaultKeybindings = [
  { id: "new-chat", label: "Новый чат", accelerator: "CmdOrCtrl+N" },
  { id: "find", label: "Найти в чате", accelerator: "CmdOrCtrl+F" },
  { id: "search", label: "Командный центр", accelerator: "CmdOrCtrl+K" },
  { id: "settings", label: "Настройки", accelerator: "CmdOrCtrl+," },
  { id: "sidebar", label: "Боковая панель", accelerator: "CmdOrCtrl+\\" },
  { id: "terminal", label: "Терминал", accelerator: "CmdOrCtrl+J" },
  { id: "changes", label: "Изменения файлов", accelerator: "CmdOrCtrl+Alt+B" },
  { id: "attach", label: "Прикрепить файл", accelerator: "CmdOrCtrl+O" },
  { id: "screenshot", label: "Снимок области экрана", accelerator: "CmdOrCtrl+Shift+2" },
  { id: "back", label: "Назад", accelerator: "CmdOrCtrl+[" },
  { id: "forward", label: "Вперёд", accelerator: "CmdOrCtrl+]" },
  { id: "zoom-in", label: "Увеличить", accelerator: "CmdOrCtrl+=" },
  { id: "zoom-out", label: "Уменьшить", accelerator: "CmdOrCtrl+-" },
  { id: "zoom-reset", label: "Обычный размер", accelerator: "CmdOrCtrl+0" },
];

// The accelerator a command has now: its binding (the empty text: none), else the default.
export function currentAccelerator(keybindings, row) {
  const bound = keybindings ? keybindings[row.id] : undefined;
  return typeof bound === "string" ? bound : row.accelerator;
}

// The keybindings patch for a typed accelerator: the default itself drops the binding (null),
// anything else, the empty text included, is stored as typed.
export function keybindingPatch(row, typed) {
  const text = typed.trim();
  return { [row.id]: text === row.accelerator ? null : text };
}

// How an accelerator reads on Linux: "CmdOrCtrl+Shift+2" as "Ctrl+Shift+2", Option as Alt,
// Meta as Super. The stored text is never changed by this.
const modifierNames = new Map([
  ["cmdorctrl", "Ctrl"],
  ["commandorcontrol", "Ctrl"],
  ["cmd", "Ctrl"],
  ["command", "Ctrl"],
  ["ctrl", "Ctrl"],
  ["control", "Ctrl"],
  ["alt", "Alt"],
  ["option", "Alt"],
  ["shift", "Shift"],
  ["super", "Super"],
  ["meta", "Super"],
]);

export function acceleratorLabel(text) {
  if (typeof text !== "string" || !text) return "";
  // The key itself may be "+" ("Ctrl++"): the last part is the key, whatever it holds.
  const plus = text.endsWith("++");
  const parts = (plus ? text.slice(0, -2) : text).split("+");
  const key = plus ? "+" : parts.pop();
  return [...parts.map((part) => modifierNames.get(part.toLowerCase()) ?? part), key].join("+");
}

// Key names of the accelerators, by the physical key (so that a Russian layout records Ctrl+K,
// not Ctrl+Л).
const codeKeys = {
  Space: "Space",
  Enter: "Enter",
  Tab: "Tab",
  Insert: "Insert",
  Delete: "Delete",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Backslash: "\\",
  BracketLeft: "[",
  BracketRight: "]",
  Equal: "=",
  Minus: "-",
  Semicolon: ";",
  Quote: "'",
  Backquote: "`",
  NumpadAdd: "Plus",
};

function keyOf(event) {
  const code = event.code || "";
  let match = /^Key([A-Z])$/.exec(code) || /^(?:Digit|Numpad)([0-9])$/.exec(code) || /^(F[0-9]{1,2})$/.exec(code);
  if (match) return match[1];
  if (codeKeys[code]) return codeKeys[code];
  // No physical key given: the character, when it names a key.
  const key = event.key || "";
  if (/^[a-z0-9]$/i.test(key)) return key.toUpperCase();
  if (/^F[0-9]{1,2}$/.test(key)) return key;
  return null;
}

// A key press in the shortcut field, as the accelerator text stored for it ("CmdOrCtrl+Shift+2"):
// {accelerator} for a whole combination, {pending} while only modifiers are held, {clear} for
// Backspace or Delete alone (no keys), {cancel} for Escape alone, and null for a key that makes
// no shortcut (a letter without Ctrl, Alt or Super, which typing needs).
export function recordAccelerator(event) {
  const modifiers = [];
  if (event.ctrlKey) modifiers.push("CmdOrCtrl");
  if (event.altKey) modifiers.push("Alt");
  if (event.shiftKey) modifiers.push("Shift");
  if (event.metaKey) modifiers.push("Super");
  if (["Control", "Alt", "Shift", "Meta", "Super", "AltGraph"].includes(event.key)) return { pending: modifiers.join("+") };
  const bare = modifiers.length === 0;
  if (bare && event.key === "Escape") return { cancel: true };
  if (bare && (event.key === "Backspace" || event.key === "Delete")) return { clear: true };
  const key = keyOf(event);
  if (!key) return null;
  const strong = event.ctrlKey || event.altKey || event.metaKey;
  if (!strong && !/^F[0-9]{1,2}$/.test(key)) return null;
  return { accelerator: [...modifiers, key].join("+") };
}
