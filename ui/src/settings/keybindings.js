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
