// A message's Markdown. Finished blocks are rendered once and kept; only the tail, the block that
// may still grow, is rendered again when the text changes. A block whose formulas or code wait
// for their renderer shows them as text and is rendered again, in place, when it arrives, with
// the scroll position kept. Links open in the user's browser and code blocks carry a copy button
// (both handled here for the whole text).
import { Component } from "preact";
import { useRef } from "preact/hooks";
import { invoke } from "../shared/api.js";
import { copyText } from "../shared/clipboard.js";
import { BlockSplitter } from "./blocks.js";
import { renderBlock } from "./render.js";
import { onRendererLoaded } from "./renderers.js";
import { keepScrollPosition } from "./scrollAnchor.js";
import "./markdown.css";

// The blocks on the page that wait for a renderer.
const waiting = new Set();

// One block, rendered again only when its own text changes or a renderer it waits for arrives.
class Block extends Component {
  shouldComponentUpdate(next) {
    return next.text !== this.props.text || next.plain !== this.props.plain;
  }

  componentDidMount() {
    this.track();
  }

  componentDidUpdate() {
    this.track();
  }

  componentWillUnmount() {
    waiting.delete(this);
  }

  track() {
    if (this.pending && this.base) waiting.add(this);
    else waiting.delete(this);
  }

  // Renders the block again into its element, outside Preact's own renders (which compare the
  // HTML they would set with the one they set last, so a later render still sets its own).
  complete() {
    const { html, pending } = renderBlock(this.props.text, { plain: this.props.plain });
    this.pending = pending;
    if (html !== this.html && this.base) this.base.innerHTML = html;
    this.html = html;
    this.track();
  }

  render({ text, plain }) {
    const { html, pending } = renderBlock(text, { plain });
    this.html = html;
    this.pending = pending;
    return <div class="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
  }
}

onRendererLoaded(() => {
  const blocks = [...waiting].filter((block) => block.base && block.base.isConnected);
  if (!blocks.length) return;
  keepScrollPosition(
    blocks.map((block) => block.base),
    () => blocks.forEach((block) => block.complete()),
  );
});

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
