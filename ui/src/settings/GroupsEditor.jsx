// The chat groups: add, rename, recolour and delete; the whole list is saved at each change.
import { useState } from "preact/hooks";
import { ConfirmButton, Select } from "./controls.jsx";
import { changedGroup, groupColors, withGroup, withoutGroup } from "./groups.js";

export function GroupsEditor({ groups, save, error, refusals }) {
  const [name, setName] = useState("");
  const [color, setColor] = useState("blue");
  const list = Array.isArray(groups) ? groups : [];
  const store = (next) => save("groups", { groups: next });

  const add = async (event) => {
    event.preventDefault();
    if (!name.trim()) return;
    if (await store(withGroup(list, name, color))) setName("");
  };
  const rename = (group, input) => {
    const text = input.value.trim();
    if (text && text !== group.name) store(changedGroup(list, group.id, { name: text }));
    else input.value = group.name;
  };
  return (
    <div class="groups" data-test="pref-groups">
      {list.length === 0 && <div class="muted">Групп пока нет.</div>}
      {list.map((group) => (
        <div class="group-row" key={group.id}>
          <span class={`group-dot color-${group.color}`} aria-hidden="true" />
          <input
            key={`${group.name}:${refusals}`}
            class="field group-name"
            data-test="pref-groups-name"
            defaultValue={group.name}
            maxLength={60}
            onBlur={(event) => rename(group, event.currentTarget)}
            onKeyDown={(event) => {
              if (event.key === "Enter") event.currentTarget.blur();
            }}
          />
          <Select
            label="Цвет"
            value={group.color}
            options={groupColors}
            onChange={(next) => store(changedGroup(list, group.id, { color: next }))}
          />
          <ConfirmButton label="Удалить" question="Удалить группу?" onConfirm={() => store(withoutGroup(list, group.id))} />
        </div>
      ))}
      <form class="group-row add" onSubmit={add}>
        <span class={`group-dot color-${color}`} aria-hidden="true" />
        <input
          class="field group-name"
          data-test="pref-groups-new"
          placeholder="Новая группа"
          maxLength={60}
          value={name}
          onInput={(event) => setName(event.currentTarget.value)}
        />
        <Select label="Цвет" value={color} options={groupColors} onChange={setColor} />
        <button type="submit" class="button" data-test="pref-groups-add" disabled={!name.trim()}>
          Добавить
        </button>
      </form>
      {error && <div class="error-text">{error}</div>}
    </div>
  );
}
