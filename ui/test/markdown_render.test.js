import { beforeAll, describe, expect, test } from "vitest";
import { codeLines } from "../src/markdown/markdownRules.js";
import { renderMarkdown } from "../src/markdown/render.js";
import { loadRenderers } from "../src/markdown/renderers.js";

beforeAll(loadRenderers);

function text(html) {
  return html.replace(/<annotation[^]*?<\/annotation>/g, "").replace(/<[^>]+>/g, "");
}

describe("Markdown of a reply", () => {
  test.each([
    ["inline dollars", "где $x^2$ растёт", "katex"],
    ["inline parentheses", "где \\(x^2\\) растёт", "katex"],
    ["display dollars on lines of their own", "$$\nx^2\n$$", "katex-display"],
    ["display brackets", "\\[x^2\\]", "katex-display"],
  ])("formula: %s", (_, source, mark) => {
    const html = renderMarkdown(source);
    expect(html).toContain(`class="${mark}"`);
    expect(html).not.toContain("$");
  });

  test("prices are not formulas", () => {
    const html = renderMarkdown("стоит $5, а с доставкой $10");
    expect(html).not.toContain("katex");
    expect(html).toContain("$5, а с доставкой $10");
  });

  test("a broken formula shows as text, it does not throw", () => {
    expect(renderMarkdown("$\\frac{1$")).toContain("katex");
  });

  // The growing tail of a reply (plain) holds half a display formula until its closing mark comes.
  test.each([
    ["dollars, growing", "$$\n\\frac{a}{", true, "pending"],
    ["brackets, growing", "\\[\n\\sum_{i", true, "pending"],
    ["dollars, closed while growing", "$$\n\\frac{a}{b}\n$$", true, "katex-display"],
    ["dollars, unclosed in a finished reply", "$$\n\\frac{a}{b}", false, "katex-display"],
  ])("display formula: %s", (_, source, plain, shows) => {
    const html = renderMarkdown(source, { plain });
    if (shows === "pending") {
      expect(html).toContain('class="math-pending"');
      expect(html).not.toContain("katex");
      expect(text(html).trim()).toBe(source);
    } else {
      expect(html).toContain(`class="${shows}"`);
    }
  });

  test("raw HTML is shown as text, pictures become links, script links are refused", () => {
    const html = renderMarkdown('<script>alert(1)</script> ![схема](https://example.com/a.png) [x](javascript:alert(1))');
    expect(html).not.toContain("<script>");
    expect(html).toContain("&lt;script&gt;");
    expect(html).not.toContain("<img");
    expect(html).toContain('<a href="https://example.com/a.png">схема</a>');
    expect(html).not.toContain('href="javascript');
  });

  test("a table sits in its own sideways scroller", () => {
    const html = renderMarkdown("| a | b |\n|---|---|\n| 1 | 2 |");
    expect(html).toMatch(/^<div class="table-scroll"[^>]*><table>/);
    expect(html.trim()).toMatch(/<\/table><\/div>$/);
  });

  test("single line breaks are kept and bare addresses become links", () => {
    const html = renderMarkdown("строка\nещё https://example.com/x");
    expect(html).toContain("<br>");
    expect(html).toContain('<a href="https://example.com/x">');
  });

  test("code is highlighted by its fence's language, one span per line, with a copy button", () => {
    const html = renderMarkdown("```js\nconst a = 1;\n\nreturn a;\n```");
    expect(html).toContain('<span class="hljs-keyword">const</span>');
    expect(html.match(/class="code-line"/g)).toHaveLength(3);
    expect(html).toContain("code-copy");
    expect(html).toContain('<span class="code-lang">js</span>');
  });

  test("the tail's code is not highlighted", () => {
    const html = renderMarkdown("```js\nconst a = 1;\n", { plain: true });
    expect(html).not.toContain("hljs-keyword");
    expect(text(html)).toContain("const a = 1;");
  });
});

test("highlighted lines close and reopen the spans that cross them", () => {
  const lines = codeLines('a<span class="c">/* one\ntwo */</span>b\n<span class="k">x</span>');
  expect(lines).toEqual([
    'a<span class="c">/* one</span>',
    '<span class="c">two */</span>b',
    '<span class="k">x</span>',
  ]);
});
