// The suggestions of slash commands and skills over the composer (slash.js orders them). The
// keys stay in the composer's field, which moves `index`; a click picks too.
import { useEffect, useRef } from "preact/hooks";

const kindLabels = { builtin: "чат", command: "команда", skill: "навык" };

export function SlashMenu({ items, index, onPick, onHover }) {
  const list = useRef(null);
  useEffect(() => {
    list.current?.children[index]?.scrollIntoView({ block: "nearest" });
  }, [index, items]);
  return (
    <ul class="slash-menu" role="listbox" aria-label="Команды" data-test="slash-menu" ref={list}>
      {items.map((item, at) => (
        <li
          key={`${item.kind}:${item.name}`}
          role="option"
          aria-selected={at === index}
          class={`slash-item ${at === index ? "active" : ""}`}
          data-test="slash-item"
          data-name={item.name}
          data-kind={item.kind}
          // The field keeps the focus.
          onMouseDown={(event) => event.preventDefault()}
          onMouseEnter={() => onHover(at)}
          onClick={() => onPick(item)}
        >
          <span class="slash-name">/{item.name}</span>
          {item.hint && <span class="slash-hint">{item.hint}</span>}
          <span class="slash-description">{item.description}</span>
          <span class="slash-kind">{kindLabels[item.kind]}</span>
        </li>
      ))}
    </ul>
  );
}
