// Markdown to HTML for one block of a reply: markdown-it without raw HTML, links found in plain
// text, single line breaks kept; code highlighted by highlight.js; formulas by KaTeX
// ($…$, $$…$$, \(…\), \[…\]). Pictures are shown as links: the page loads nothing from the
// network.
import MarkdownIt from "markdown-it";
import hljs from "highlight.js/lib/common";
import katex from "katex";

// Longer code without a named language is not guessed at: guessing tries every language.
const autoDetectMaxChars = 400;
const formulaCacheSize = 200;

const md = new MarkdownIt({ html: false, linkify: true, breaks: true });

export function escapeHtml(text) {
  return text.replace(/[&<>"]/g, (c) => (c === "&" ? "&amp;" : c === "<" ? "&lt;" : c === ">" ? "&gt;" : "&quot;"));
}

// ---- Formulas

const formulas = new Map();

function formulaHtml(tex, display) {
  const key = `${display ? "D" : "I"}${tex}`;
  let html = formulas.get(key);
  if (html === undefined) {
    html = katex.renderToString(tex, { displayMode: display, throwOnError: false, strict: false, output: "htmlAndMathml" });
    if (formulas.size >= formulaCacheSize) formulas.delete(formulas.keys().next().value);
    formulas.set(key, html);
  }
  return html;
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
    token.meta = { display };
  }
  state.pos = end + open;
  return true;
}

// A display formula on lines of its own: from "$$" or "\[" at a line's start to the line that
// ends with "$$" or "\]"; an unclosed one takes the rest of the text.
function mathBlock(state, startLine, endLine, silent) {
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  const first = state.src.slice(state.bMarks[startLine] + state.tShift[startLine], state.eMarks[startLine]);
  const close = first.startsWith("$$") ? "$$" : first.startsWith("\\[") ? "\\]" : null;
  if (!close) return false;
  if (silent) return true;
  const rest = first.slice(2).trimEnd();
  let body;
  let next = startLine + 1;
  if (rest.endsWith(close)) {
    body = rest.slice(0, -close.length);
  } else {
    const lines = [rest];
    for (; next < endLine; next++) {
      if (state.sCount[next] < state.blkIndent && !state.isEmpty(next)) break;
      const line = state.src.slice(state.bMarks[next] + state.tShift[next], state.eMarks[next]).trimEnd();
      if (line.endsWith(close)) {
        lines.push(line.slice(0, -close.length));
        next++;
        break;
      }
      lines.push(line);
    }
    body = lines.join("\n");
  }
  state.line = next;
  const token = state.push("math_block", "math", 0);
  token.block = true;
  token.content = body.trim();
  token.map = [startLine, next];
  return true;
}

md.inline.ruler.before("escape", "math_inline", mathInline);
md.block.ruler.before("fence", "math_block", mathBlock, { alt: ["paragraph", "reference", "blockquote", "list"] });
md.renderer.rules.math_inline = (tokens, idx) => formulaHtml(tokens[idx].content, tokens[idx].meta.display);
md.renderer.rules.math_block = (tokens, idx) => `<div class="math-block">${formulaHtml(tokens[idx].content, true)}</div>\n`;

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

function highlighted(code, language, plain) {
  if (!plain) {
    try {
      if (language && hljs.getLanguage(language)) return hljs.highlight(code, { language, ignoreIllegals: true }).value;
      if (!language && code.length <= autoDetectMaxChars) return hljs.highlightAuto(code).value;
    } catch {
      // Shown without colours.
    }
  }
  return escapeHtml(code);
}

export function codeBlockHtml(code, info, plain) {
  const language = (info || "").trim().split(/\s+/)[0].toLowerCase();
  const text = code.endsWith("\n") ? code.slice(0, -1) : code;
  const lines = codeLines(highlighted(text, language, plain))
    .map((line) => `<span class="code-line">${line}</span>`)
    .join("");
  const label = language ? `<span class="code-lang">${escapeHtml(language)}</span>` : "<span></span>";
  return (
    `<div class="code-block"><div class="code-head">${label}` +
    `<button type="button" class="code-copy" title="Копировать код">Копировать</button></div>` +
    `<pre><code class="hljs">${lines}</code></pre></div>\n`
  );
}

md.renderer.rules.fence = (tokens, idx, options, env) => codeBlockHtml(tokens[idx].content, tokens[idx].info, env.plain);
md.renderer.rules.code_block = (tokens, idx, options, env) => codeBlockHtml(tokens[idx].content, "", env.plain);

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

// One block as HTML. `plain`: code without highlighting (the growing tail of a reply, whose code
// is highlighted once its fence closes).
export function renderMarkdown(text, { plain = false } = {}) {
  return md.render(text, { plain });
}
