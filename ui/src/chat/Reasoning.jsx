// A reply's reasoning, folded except while the model is still reasoning: its text stays in the
// page, hidden, until its toggle is pressed.
import { useState } from "preact/hooks";
import { Markdown } from "../markdown/Markdown.jsx";

export function Reasoning({ text, streaming, answering }) {
  const [open, setOpen] = useState(null);
  const shown = open ?? (streaming && !answering);
  return (
    <div class={`reasoning ${shown ? "open" : ""}`} data-test="reasoning">
      <button type="button" class="reasoning-toggle" onClick={() => setOpen(!shown)}>
        {streaming && !answering ? "Размышляет…" : "Рассуждения"}
        <span class="chevron" aria-hidden="true">
          {shown ? "▴" : "▾"}
        </span>
      </button>
      <div class="reasoning-body" hidden={!shown}>
        <Markdown text={text} streaming={streaming} test={null} />
      </div>
    </div>
  );
}
