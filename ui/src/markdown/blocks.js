// Splits a growing Markdown text into finished top-level blocks and the tail that may still
// change. A block is finished only when a later complete line proves that it has ended, so a
// block once finished stays the same whatever text follows: the renderer turns it into HTML once
// and keeps it. Only complete lines are examined; the last, unfinished line is always in the tail.
//
// Boundaries:
//   - a blank line followed by a line that starts at the first column, unless a list would be
//     cut in two (the block began with a list item and the next line is one too);
//   - before a code fence or display formula that starts at the first column;
//   - after such a fence or formula is closed.
// Blank lines inside a fence or a display formula never end a block, so an unclosed fence stays
// in the tail.

const fenceOpen = /^([ \t]*)(`{3,}|~{3,})(.*)$/;
const listItem = /^([-*+]|\d{1,9}[.)])([ \t]|$)/;

function isBlank(line) {
  return /^[ \t]*$/.test(line);
}

function startsAtFirstColumn(line) {
  return line.length > 0 && line[0] !== " " && line[0] !== "\t";
}

// A display formula opened by this line: "$$" or "\[" at its start. Closed on the same line when
// the closing mark follows the opening one.
function mathOpening(line) {
  const trimmed = line.trim();
  if (trimmed.startsWith("$$")) return { close: "$$", closedHere: trimmed.length > 2 && trimmed.endsWith("$$") && trimmed.length >= 4 };
  if (trimmed.startsWith("\\[")) return { close: "\\]", closedHere: trimmed.length > 2 && trimmed.endsWith("\\]") };
  return null;
}

export class BlockSplitter {
  constructor() {
    this.reset();
  }

  reset() {
    this.text = "";
    this.blocks = [];
    this.start = 0; // where the unfinished block begins
    this.scanned = 0; // where the next unexamined line begins
    this.fence = null; // {mark, length, top} while inside a code fence
    this.math = null; // {close, top} while inside a display formula
    this.afterBlank = false; // a blank line ended the lines of the current block
    this.blockIsList = false;
    this.blockHasLines = false;
  }

  // The finished blocks (texts, in order; earlier ones never change) and the tail for `text`.
  // The text normally grows by appending; any other change starts over.
  update(text) {
    if (text.length < this.text.length || !text.startsWith(this.text)) this.reset();
    this.text = text;
    let end;
    while ((end = text.indexOf("\n", this.scanned)) !== -1) {
      this.line(text.slice(this.scanned, end), this.scanned);
      this.scanned = end + 1;
    }
    return { blocks: this.blocks, tail: text.slice(this.start) };
  }

  // Everything as blocks: the finished ones and the tail when it holds more than white space.
  all(text) {
    const { blocks, tail } = this.update(text);
    return tail.trim() ? [...blocks, tail] : blocks;
  }

  finish(at) {
    if (at > this.start) {
      const block = this.text.slice(this.start, at);
      if (block.trim()) this.blocks.push(block);
      this.start = at;
    }
    this.afterBlank = false;
    this.blockIsList = false;
    this.blockHasLines = false;
  }

  begin(line) {
    if (!this.blockHasLines) {
      this.blockHasLines = true;
      this.blockIsList = listItem.test(line);
    }
  }

  line(line, at) {
    const next = at + line.length + 1;
    if (this.fence) {
      const closing = line.trim();
      if (closing.length >= this.fence.length && closing === this.fence.mark[0].repeat(closing.length)) {
        const top = this.fence.top;
        this.fence = null;
        if (top) this.finish(next);
      }
      return;
    }
    if (this.math) {
      if (line.trimEnd().endsWith(this.math.close)) {
        const top = this.math.top;
        this.math = null;
        if (top) this.finish(next);
      }
      return;
    }
    if (isBlank(line)) {
      if (this.blockHasLines) this.afterBlank = true;
      return;
    }
    const top = startsAtFirstColumn(line);
    const fence = fenceOpen.exec(line);
    const math = fence ? null : mathOpening(line);
    if (top && (fence || math)) {
      this.finish(at);
    } else if (this.afterBlank && top && !(this.blockIsList && listItem.test(line))) {
      this.finish(at);
    }
    this.afterBlank = false;
    this.begin(line);
    if (fence && !(fence[2][0] === "`" && fence[3].includes("`"))) {
      this.fence = { mark: fence[2], length: fence[2].length, top };
    } else if (math) {
      if (math.closedHere) {
        if (top) this.finish(next);
      } else {
        this.math = { close: math.close, top };
      }
    }
  }
}

// The blocks of a whole text at once.
export function splitBlocks(text) {
  return new BlockSplitter().update(text);
}
