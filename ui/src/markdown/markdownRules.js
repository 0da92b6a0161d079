// Markdown to HTML for one block of a reply, loaded on first use (render.js): markdown-it without
// raw HTML, links found in plain text, single line breaks kept; code highlighted and formulas
// ($…$, $$…$$, \(…\), \[…\]) rendered by the renderers that load on first use too
// (renderers.js). Until one has arrived, its code or formula is shown as plain text and the block
// is marked pending, to be rendered again once it is in. Pictures are shown as links: the page
// loads nothing from the network.
import MarkdownIt from "markdown-it";
import { escapeHtml } from "./render.js";
import { renderer } from "./renderers.js";

const md = new MarkdownIt({ html: false, linkify: true, breaks: true });

// ---- Formulas

// The formula as HTML; while the renderer is on its way, its source as written.
function formulaHtml(tex, display, source, env) {
  const formulas = renderer("formulas");
  if (formulas) return formulas.formulaHtml(tex, display);
  env.pending = true;
  return `<span class="math-pending">${escapeHtml(source)}</span>`;
}

// The end of an inline "$…$": a "$" not escaped, with no white space just inside either dollar
// and no digit right after the closing one (so "$5 and $10" stays text).
function dollarEnd(src, start, max) {
  if (start >= max || /\s/.test(src[start])) return -1;
  for (let i = start; i < max; i++) {
    if (src[i] === "\\") {
      i++;
    } else if (src[i] === "$") {
      if (i === start || /\s/.test(src[i - 1]) || /\d/.test(src[i + 1] || "")) return -1;
      return i;
    }
  }
  return -1;
}

function mathInline(state, silent) {
  const { src, pos, posMax: max } = state;
  let open;
  let end;
  let display = false;
  if (src.startsWith("\\(", pos)) {
    open = 2;
    end = src.indexOf("\\)", pos + 2);
    if (end >= max) end = -1;
  } else if (src.startsWith("$$", pos)) {
    open = 2;
    display = true;
    end = src.indexOf("$$", pos + 2);
    if (end >= max || end === pos + 2) end = -1;
  } else if (src[pos] === "$") {
    open = 1;
    end = dollarEnd(src, pos + 1, max);
  } else {
    return false;
  }
  if (end < 0) return false;
  if (!silent) {
    const token = state.push("math_inline", "math", 0);
    token.content = src.slice(pos + open, end);
    token.meta = { display, source: src.slice(pos, end + open) };
  }
  state.pos = end + open;
  return true;
}

// A display formula on lines of its own: from "$$" or "\[" at a line's start to the line that
// ends with "$$" or "\]"; an unclosed one takes the rest of the text. In a reply's growing tail
// (`plain`) an unclosed one is not a formula yet: its source shows as pending text until it closes,
// rather than as the renderer's error for half a formula.
function mathBlock(state, startLine, endLine, silent) {
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  const first = state.src.slice(state.bMarks[startLine] + state.tShift[startLine], state.eMarks[startLine]);
  const close = first.startsWith("$$") ? "$$" : first.startsWith("\\[") ? "\\]" : null;
  if (!close) return false;
  if (silent) return true;
  const open = first.slice(0, 2);
  const rest = first.slice(2).trimEnd();
  let body;
  let next = startLine + 1;
  let closed = true;
  if (rest.endsWith(close)) {
    body = rest.slice(0, -close.length);
  } else {
    closed = false;
    const lines = [rest];
    for (; next < endLine; next++) {
      if (state.sCount[next] < state.blkIndent && !state.isEmpty(next)) break;
      const line = state.src.slice(state.bMarks[next] + state.tShift[next], state.eMarks[next]).trimEnd();
      if (line.endsWith(close)) {
        lines.push(line.slice(0, -close.length));
        closed = true;
        next++;
        break;
      }
      lines.push(line);
    }
    body = lines.join("\n");
  }
  state.line = next;
  const growing = !closed && state.env.plain;
  const token = state.push(growing ? "math_growing" : "math_block", "math", 0);
  token.block = true;
  token.content = body.trim();
  token.meta = { source: growing ? `${open}${body}` : `${open}${body}${close}` };
  token.map = [startLine, next];
  return true;
}

md.inline.ruler.before("escape", "math_inline", mathInline);
md.block.ruler.before("fence", "math_block", mathBlock, { alt: ["paragraph", "reference", "blockquote", "list"] });
md.renderer.rules.math_inline = (tokens, idx, options, env) => {
  const { content, meta } = tokens[idx];
  return formulaHtml(content, meta.display, meta.source, env);
};
md.renderer.rules.math_growing = (tokens, idx) =>
  `<div class="math-block"><span class="math-pending">${escapeHtml(tokens[idx].meta.source)}</span></div>\n`;
md.renderer.rules.math_block = (tokens, idx, options, env) => {
  const { content, meta } = tokens[idx];
  return `<div class="math-block">${formulaHtml(content, true, meta.source, env)}</div>\n`;
};

// ---- Code

// Highlighted HTML cut into lines, each a span of its own; spans open at a line's end are closed
// there and opened again on the next line.
export function codeLines(html) {
  const lines = [];
  const open = [];
  let line = "";
  const pattern = /<span[^>]*>|<\/span>|\n/g;
  let last = 0;
  let match;
  while ((match = pattern.exec(html))) {
    line += html.slice(last, match.index);
    last = pattern.lastIndex;
    const piece = match[0];
    if (piece === "\n") {
      lines.push(line + "</span>".repeat(open.length));
      line = open.join("");
    } else {
      if (piece === "</span>") open.pop();
      else open.push(piece);
      line += piece;
    }
  }
  lines.push(line + html.slice(last));
  return lines;
}

// The code as HTML: highlighted, or plain while the highlighter is on its way (the block is then
// pending) or when `plain` asks for it (the highlighter is fetched all the same: the code will be
// highlighted once its fence closes).
function highlighted(code, language, plain, env) {
  const highlighter = renderer("code");
  if (plain) return escapeHtml(code);
  if (!highlighter) {
    env.pending = true;
    return escapeHtml(code);
  }
  return highlighter.highlightCode(code, language) ?? escapeHtml(code);
}

export function codeBlockHtml(code, info, plain, env = {}) {
  const language = (info || "").trim().split(/\s+/)[0].toLowerCase();
  const text = code.endsWith("\n") ? code.slice(0, -1) : code;
  const lines = codeLines(highlighted(text, language, plain, env))
    .map((line) => `<span class="code-line">${line}</span>`)
    .join("");
  const label = language ? `<span class="code-lang">${escapeHtml(language)}</span>` : "<span></span>";
  return (
    `<div class="code-block"><div class="code-head">${label}` +
    `<button type="button" class="code-copy" title="Копировать код">Копировать</button></div>` +
    `<pre><code class="hljs">${lines}</code></pre></div>\n`
  );
}

md.renderer.rules.fence = (tokens, idx, options, env) => codeBlockHtml(tokens[idx].content, tokens[idx].info, env.plain, env);
md.renderer.rules.code_block = (tokens, idx, options, env) => codeBlockHtml(tokens[idx].content, "", env.plain, env);

// A table scrolls sideways in a box of its own, as code does, so that its columns keep their
// words whole.
md.renderer.rules.table_open = () => '<div class="table-scroll" data-test="table-scroll"><table>\n';
md.renderer.rules.table_close = () => "</table></div>\n";

// Pictures from the reply are links to them.
md.renderer.rules.image = (tokens, idx) => {
  const token = tokens[idx];
  const src = token.attrGet("src") || "";
  const label = token.content || src;
  return `<a href="${escapeHtml(src)}">${escapeHtml(label)}</a>`;
};

// One block as HTML, and whether it waits for a renderer (its formulas or code shown as text
// until then). `plain`: code without highlighting (the growing tail of a reply, whose code is
// highlighted once its fence closes).
export function renderBlock(text, plain) {
  const env = { plain, pending: false };
  const html = md.render(text, env);
  return { html, pending: env.pending };
}
