// Finding a text in the open chat: the matches of a query in the texts of each message, without
// regard to case (and "ё" found as "е"), and the bar's count.

// The same letters in the same places: one character for one, so that offsets stay as they are.
function fold(text) {
  let out = "";
  for (const ch of text) {
    const lower = ch.toLowerCase();
    const one = lower.length === ch.length ? lower : ch;
    out += one === "ё" ? "е" : one;
  }
  return out;
}

// `texts`: the texts of one message's text nodes in their order. Each match: its start and its
// end as [node index, offset], the end offset past its last character. A match may run across
// nodes (a word half in bold); matches do not overlap.
export function findMatches(texts, query) {
  const wanted = fold(query || "");
  if (!wanted.trim()) return [];
  const whole = fold(texts.join(""));
  const starts = [];
  let sum = 0;
  for (const text of texts) {
    starts.push(sum);
    sum += text.length;
  }
  // The node holding the character at `offset`; an end offset belongs to the node it closes.
  const at = (offset, end) => {
    let node = 0;
    while (node + 1 < texts.length && (end ? starts[node + 1] < offset : starts[node + 1] <= offset)) node += 1;
    return [node, offset - starts[node]];
  };
  const matches = [];
  for (let from = whole.indexOf(wanted); from >= 0; from = whole.indexOf(wanted, from + wanted.length)) {
    matches.push({ start: at(from, false), end: at(from + wanted.length, true) });
  }
  return matches;
}

// The match after (or before) `current` among `count`, round the ends.
export function stepMatch(current, count, backwards = false) {
  if (count === 0) return -1;
  if (current < 0) return backwards ? count - 1 : 0;
  return (current + (backwards ? count - 1 : 1)) % count;
}

// The count beside the field: "1 из 2"; none found, "Нет совпадений"; nothing typed, nothing.
export function countLabel(current, count, query) {
  if (!query || !query.trim()) return "";
  if (count === 0) return "Нет совпадений";
  return `${current + 1} из ${count}`;
}
