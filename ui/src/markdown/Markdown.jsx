// A message's Markdown. Finished blocks are rendered once and kept; only the tail, the block that
// may still grow, is rendered again when the text changes. Links open in the user's browser and
// code blocks carry a copy button (both handled here for the whole text).
import { Component } from "preact";
import { useRef } from "preact/hooks";
import { invoke } from "../shared/api.js";
import { copyText } from "../shared/clipboard.js";
import { BlockSplitter } from "./blocks.js";
import { renderMarkdown } from "./render.js";
import "katex/dist/katex.min.css";
import "./markdown.css";

// One block, rendered again only when its own text changes.
class Block extends Component {
  shouldComponentUpdate(next) {
    return next.text !== this.props.text || next.plain !== this.props.plain;
  }

  render({ text, plain }) {
    return <div class="md-block" dangerouslySetInnerHTML={{ __html: renderMarkdown(text, { plain }) }} />;
  }
}

async function copyCode(button) {
  const block = button.closest(".code-block");
  if (!block) return;
  const lines = [...block.querySelectorAll(".code-line")].map((line) => line.textContent);
  const copied = await copyText(lines.join("\n"));
  button.textContent = copied ? "Скопировано" : "Не удалось";
  setTimeout(() => {
    button.textContent = "Копировать";
  }, 1500);
}

// Clicks inside rendered Markdown: links never navigate the page.
export function onMarkdownClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const copy = target.closest(".code-copy");
  if (copy) {
    event.preventDefault();
    copyCode(copy);
    return;
  }
  const link = target.closest("a[href]");
  if (link) {
    event.preventDefault();
    const url = link.getAttribute("href");
    if (url) invoke("open_external", { url }).catch(() => {});
  }
}

// `streaming`: the text is still growing; its tail's code is shown without colours until its
// fence closes. `test`: the element's data-test name (the reasoning's text has none).
export function Markdown({ text, streaming = false, test = "markdown" }) {
  const splitter = useRef(null);
  if (!splitter.current) splitter.current = new BlockSplitter();
  const { blocks, tail } = splitter.current.update(text || "");
  return (
    <div class="markdown" data-test={test || undefined} onClick={onMarkdownClick}>
      {blocks.map((block, i) => (
        <Block key={i} text={block} plain={false} />
      ))}
      {tail.trim() ? <Block key="tail" text={tail} plain={streaming} /> : null}
    </div>
  );
}
