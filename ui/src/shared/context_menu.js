// What the pages' own context menu offers for the place pressed: `place` tells whether it is a
// text field (`field`: {readOnly, selected, empty}), a link (`link`: its address), a code block
// (`code`: its text), and the selected text of the page (`selection`). The menu never navigates
// the page nor reloads it. An empty list: no menu.
export function contextItems({ field = null, link = null, code = null, selection = "" } = {}) {
  if (field) {
    return [
      { id: "cut", label: "Вырезать", disabled: field.readOnly || !field.selected },
      { id: "copy", label: "Скопировать", disabled: !field.selected },
      { id: "paste", label: "Вставить", disabled: field.readOnly },
      { id: "select-all", label: "Выделить всё", disabled: field.empty },
    ];
  }
  const items = [];
  if (selection) items.push({ id: "copy", label: "Скопировать" });
  if (link) {
    items.push({ id: "open-link", label: "Открыть ссылку" });
    items.push({ id: "copy-link", label: "Скопировать ссылку" });
  }
  if (code !== null && code !== undefined) items.push({ id: "copy-code", label: "Скопировать код" });
  return items;
}
