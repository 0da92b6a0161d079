// Chat groups as the `groups` preference keeps them: {id, name, color}.
export const groupColors = [
  { value: "gray", label: "Серый" },
  { value: "red", label: "Красный" },
  { value: "orange", label: "Оранжевый" },
  { value: "yellow", label: "Жёлтый" },
  { value: "green", label: "Зелёный" },
  { value: "blue", label: "Синий" },
  { value: "purple", label: "Фиолетовый" },
];

// A new id of letters, digits and dashes, unlike any in the list.
export function newGroupId(groups) {
  const taken = new Set(groups.map((group) => group.id));
  for (;;) {
    const id = `g-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
    if (!taken.has(id)) return id;
  }
}

export function withGroup(groups, name, color) {
  return [...groups, { id: newGroupId(groups), name: name.trim(), color }];
}

export function changedGroup(groups, id, change) {
  return groups.map((group) => (group.id === id ? { ...group, ...change } : group));
}

export function withoutGroup(groups, id) {
  return groups.filter((group) => group.id !== id);
}
