import { beforeAll, describe, expect, test } from "vitest";
import { BlockSplitter, splitBlocks } from "../src/markdown/blocks.js";
import { renderMarkdown } from "../src/markdown/render.js";
import { loadRenderers } from "../src/markdown/renderers.js";

beforeAll(loadRenderers);

// A reply with every kind of block a chat shows, including the ones a careless split breaks:
// a blank line inside a fence and inside a formula, a loose list whose items are apart and whose
// second item goes on after a blank line, a fence right after a paragraph line.
const reply = [
  "# Решение",
  "",
  "Сначала формула $E = mc^2$ и ссылка https://example.com.",
  "",
  "1. Первый шаг",
  "",
  "2. Второй шаг",
  "",
  "   продолжение второго шага",
  "",
  "- пункт",
  "- ещё пункт",
  "Код ниже:",
  "```python",
  "def f(x):",
  "",
  "    return x * 2",
  "```",
  "$$",
  "\\int_0^1 x\\,dx",
  "",
  "= \\frac12",
  "$$",
  "",
  "| a | b |",
  "|---|---|",
  "| 1 | 2 |",
  "",
  "\\[ a^2 + b^2 = c^2 \\]",
  "> цитата",
  "",
  "Итог.",
].join("\n");

describe("the finished blocks of a growing reply", () => {
  test("cut at every position, the reply ends with the blocks of the whole and earlier blocks never change", () => {
    const whole = splitBlocks(reply);
    for (let cut = 0; cut <= reply.length; cut++) {
      const splitter = new BlockSplitter();
      const early = [...splitter.update(reply.slice(0, cut)).blocks];
      const late = splitter.update(reply);
      expect(late.blocks).toEqual(whole.blocks);
      expect(late.tail).toBe(whole.tail);
      expect(whole.blocks.slice(0, early.length)).toEqual(early);
    }
  });

  test("fed one character at a time, finished blocks only grow and render as once in one piece", () => {
    const splitter = new BlockSplitter();
    let shown = [];
    for (let end = 1; end <= reply.length; end++) {
      const { blocks } = splitter.update(reply.slice(0, end));
      expect(blocks.slice(0, shown.length)).toEqual(shown);
      shown = [...blocks];
    }
    const all = splitter.all(reply);
    expect(all.length).toBeGreaterThan(6);
    expect(all.map((block) => renderMarkdown(block)).join("")).toBe(renderMarkdown(reply));
  });

  test("an unclosed code fence stays in the tail, blank lines and all", () => {
    const text = "Вот код:\n\n```js\nconst a = 1;\n\nconst b = 2;\n\nПохоже на текст\n";
    const { blocks, tail } = splitBlocks(text);
    expect(blocks).toEqual(["Вот код:\n\n"]);
    expect(tail).toBe("```js\nconst a = 1;\n\nconst b = 2;\n\nПохоже на текст\n");
    const closed = splitBlocks(`${text}\`\`\`\nдальше`);
    expect(closed.blocks).toEqual(["Вот код:\n\n", `${tail}\`\`\`\n`]);
    expect(closed.tail).toBe("дальше");
  });

  test("a fence whose closing mark is shorter than its opening one stays open", () => {
    const { blocks, tail } = splitBlocks("````\n```\nвнутри\n");
    expect(blocks).toEqual([]);
    expect(tail).toBe("````\n```\nвнутри\n");
  });

  test("a text that changes other than by growing starts over", () => {
    const splitter = new BlockSplitter();
    splitter.update("первый абзац\n\nвторой\n\n");
    const { blocks, tail } = splitter.update("другое\n\nтекст\n");
    expect(blocks).toEqual(["другое\n\n"]);
    expect(tail).toBe("текст\n");
  });
});
