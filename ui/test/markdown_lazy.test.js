// A block before its renderers have arrived (the parser, then the formulas and code it finds):
// its text is shown at once and the block says it waits; once they are in, the same block
// renders completely. A view that changes height above the reader keeps what the reader sees.
import { describe, expect, test, vi } from "vitest";
import { endSlackPx, keepScrollPosition } from "../src/markdown/scrollAnchor.js";

// The Markdown modules as a page that has loaded none of its renderers has them.
async function fresh() {
  vi.resetModules();
  const renderers = await import("../src/markdown/renderers.js");
  const { renderBlock } = await import("../src/markdown/render.js");
  const arrived = (kind) =>
    new Promise((resolve) => {
      const stop = renderers.onRendererLoaded((loaded) => {
        if (loaded !== kind) return;
        stop();
        resolve();
      });
    });
  return { renderBlock, arrived, loadRenderer: renderers.loadRenderer };
}

const reply = "Площадь: $a<b^2$ и\n\n$$\n\\frac{1}{2}\n$$\n\n```js\nconst x = 1 < 2;\n```";

describe("a block whose renderers are on their way", () => {
  test("shows its text, then its formulas and code as text, escaped, then renders them", async () => {
    const { renderBlock, arrived } = await fresh();
    const parser = arrived("markdown");
    expect(renderBlock(reply)).toEqual({ html: `<p class="md-pending">${reply.replaceAll("<", "&lt;")}</p>\n`, pending: true });

    await parser; // asked for by the render above
    const both = Promise.all([arrived("formulas"), arrived("code")]);
    const early = renderBlock(reply);
    expect(early.pending).toBe(true);
    expect(early.html).toContain("$a&lt;b^2$");
    expect(early.html).toContain("$$\n\\frac{1}{2}\n$$");
    expect(early.html).toContain("const x = 1 &lt; 2;");
    expect(early.html).not.toMatch(/katex|hljs-keyword|a<b/);

    await both; // asked for by the render before
    const late = renderBlock(reply);
    expect(late.pending).toBe(false);
    expect(late.html).toContain('class="katex"');
    expect(late.html).toContain('class="katex-display"');
    expect(late.html).toContain('<span class="hljs-keyword">const</span>');
    expect(late.html).not.toContain("pending");
  });

  test("a growing tail's code is plain and not waiting, yet its highlighter is fetched", async () => {
    const { renderBlock, arrived, loadRenderer } = await fresh();
    await loadRenderer("markdown");
    const highlighter = arrived("code");
    expect(renderBlock("```js\nconst a = 1;\n", { plain: true }).pending).toBe(false);
    await highlighter;
    expect(renderBlock("```js\nconst a = 1;\n```").html).toContain("hljs-keyword");
  });

  test("text without formulas or code waits for nothing but the parser", async () => {
    const { renderBlock, loadRenderer } = await fresh();
    await loadRenderer("markdown");
    expect(renderBlock("**жирный** и $5, а не $10\n\n| a |\n|---|\n| 1 |").pending).toBe(false);
  });
});

// A column of blocks in a scroller 100 px high; each block's box follows its height and the
// scroller's position, as a layout would.
function column(heights, scrollTop) {
  const scroller = {
    scrollTop,
    clientHeight: 100,
    parentElement: null,
    get scrollHeight() {
      return blocks.reduce((sum, block) => sum + block.height, 0);
    },
    getBoundingClientRect: () => ({ top: 0, bottom: 100 }),
    querySelectorAll: () => blocks,
  };
  const blocks = heights.map((height) => ({ height, parentElement: scroller, isConnected: true }));
  blocks.forEach((block, i) => {
    block.getBoundingClientRect = () => {
      const top = blocks.slice(0, i).reduce((sum, b) => sum + b.height, 0) - scroller.scrollTop;
      return { top, bottom: top + block.height };
    };
  });
  return { scroller, blocks };
}

describe("the view kept while blocks change height", () => {
  globalThis.getComputedStyle = (node) => ({ overflowY: node.querySelectorAll ? "auto" : "visible" });

  test.each([
    // [case, heights, scrollTop, block that grows, by, the block at the view's top, its offset]
    ["a block above the view grows", [50, 50, 50, 50, 50, 50], 120, 0, 40, 2, -20],
    ["the block crossing the top grows below its top", [50, 50, 50, 50, 50, 50], 120, 2, 40, 2, -20],
    ["a block inside the view grows", [50, 50, 50, 50, 50, 50], 60, 2, 40, 1, -10],
    ["the view's top between blocks: the first below holds", [50, 50, 50, 50, 50, 50], 100, 0, 25, 2, 0],
  ])("%s", (_, heights, scrollTop, grows, by, held, offset) => {
    const { scroller, blocks } = column(heights, scrollTop);
    keepScrollPosition([blocks[grows]], () => {
      blocks[grows].height += by;
    });
    expect(blocks[held].getBoundingClientRect().top).toBe(offset);
  });

  test("a view that follows its end stays at the end", () => {
    const { scroller, blocks } = column([50, 50, 50, 50], 200 - 100 - (endSlackPx - 1));
    keepScrollPosition([blocks[0]], () => {
      blocks[0].height += 70;
    });
    expect(scroller.scrollTop).toBe(scroller.scrollHeight);
  });
});
