// One block of a reply's Markdown as HTML. The parser with the reply's rules (markdownRules.js),
// like the formula renderer and the code highlighter it uses, loads on first use (renderers.js):
// until it is in, a block is its text as written, marked pending, to be rendered again then.
import { renderer } from "./renderers.js";

export function escapeHtml(text) {
  return text.replace(/[&<>"]/g, (c) => (c === "&" ? "&amp;" : c === "<" ? "&lt;" : c === ">" ? "&gt;" : "&quot;"));
}

// The block's HTML and whether it waits for a renderer. `plain`: code without highlighting (the
// growing tail of a reply, whose code is highlighted once its fence closes).
export function renderBlock(text, { plain = false } = {}) {
  const rules = renderer("markdown");
  if (!rules) return { html: `<p class="md-pending">${escapeHtml(text)}</p>\n`, pending: true };
  return rules.renderBlock(text, plain);
}

export function renderMarkdown(text, options) {
  return renderBlock(text, options).html;
}
