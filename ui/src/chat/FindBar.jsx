// "Найти в чате": a bar over the messages that finds a text in the open chat. The matches are
// highlighted (the current one apart), Enter and Shift+Enter go to the next and the previous,
// the count shows where one is, Escape closes the bar. The page's own text is never changed: the
// matches are ranges shown as highlights, found again whenever the messages change.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { countLabel, findMatches, stepMatch } from "./find.js";
import "./find.css";

const ALL = "velmo-find";
const CURRENT = "velmo-find-current";

const highlights = typeof CSS !== "undefined" && CSS.highlights && typeof Highlight !== "undefined";

function shown(element, seen) {
  if (!seen.has(element)) {
    const visible = element.checkVisibility ? element.checkVisibility() : element.getClientRects().length > 0;
    seen.set(element, visible && !element.closest(".katex-mathml"));
  }
  return seen.get(element);
}

// The ranges of the matches in the shown text of each message, in page order.
function rangesIn(column, query) {
  if (!column || !query.trim()) return [];
  const seen = new Map();
  const ranges = [];
  for (const message of column.querySelectorAll('[data-test="message"]')) {
    const nodes = [];
    const walker = document.createTreeWalker(message, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement && shown(node.parentElement, seen)) nodes.push(node);
    }
    for (const match of findMatches(nodes.map((node) => node.data), query)) {
      const range = document.createRange();
      range.setStart(nodes[match.start[0]], match.start[1]);
      range.setEnd(nodes[match.end[0]], match.end[1]);
      ranges.push(range);
    }
  }
  return ranges;
}

// The two highlights stay the same objects, changed in place: the engine repaints what a change
// of a highlight touches, but not what a replaced one covered.
function paint(ranges, current) {
  if (!highlights) return;
  for (const [name, wanted] of [
    [ALL, ranges.filter((_, i) => i !== current)],
    [CURRENT, ranges[current] ? [ranges[current]] : []],
  ]) {
    let highlight = CSS.highlights.get(name);
    if (!highlight) {
      highlight = new Highlight();
      CSS.highlights.set(name, highlight);
    }
    highlight.clear();
    for (const range of wanted) highlight.add(range);
  }
}

function clearPaint() {
  if (!highlights) return;
  for (const name of [ALL, CURRENT]) {
    CSS.highlights.get(name)?.clear();
    CSS.highlights.delete(name);
  }
}

// Brings a match into the middle of the messages' view when it is out of sight.
function reveal(range) {
  const scroller = range.startContainer.parentElement?.closest(".messages");
  if (!scroller) return;
  const box = range.getBoundingClientRect();
  const view = scroller.getBoundingClientRect();
  if (box.top >= view.top + 48 && box.bottom <= view.bottom - 8) return;
  scroller.scrollTop += box.top - view.top - view.height / 2;
}

// `focusCount` changes each time the command asks for the bar again: the field takes the focus.
export function FindBar({ focusCount, onClose }) {
  const bar = useRef(null);
  const field = useRef(null);
  const [query, setQuery] = useState("");
  const [found, setFound] = useState({ ranges: [], current: -1 });
  const [changes, setChanges] = useState(0);

  useLayoutEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, [focusCount]);

  const column = () => bar.current?.closest(".chat")?.querySelector(".messages-column");

  // The messages change (a reply streams, another chat opens): the matches are found again.
  useEffect(() => {
    let frame = 0;
    let watched = null;
    const observer = new MutationObserver(() => {
      if (!frame) frame = requestAnimationFrame(() => {
        frame = 0;
        setChanges((n) => n + 1);
      });
    });
    const watch = () => {
      const now = column();
      if (now === watched) return;
      observer.disconnect();
      watched = now;
      if (now) observer.observe(now, { childList: true, subtree: true, characterData: true });
      setChanges((n) => n + 1);
    };
    watch();
    const chat = bar.current?.closest(".chat");
    const outer = chat ? new MutationObserver(watch) : null;
    outer?.observe(chat, { childList: true });
    return () => {
      observer.disconnect();
      outer?.disconnect();
      cancelAnimationFrame(frame);
      clearPaint();
    };
  }, []);

  // A new query shows its first match; new text keeps the place.
  const searched = useRef("");
  useEffect(() => {
    const ranges = rangesIn(column(), query);
    const fresh = searched.current !== query;
    searched.current = query;
    const current = ranges.length === 0 ? -1 : fresh ? 0 : Math.min(Math.max(found.current, 0), ranges.length - 1);
    setFound({ ranges, current });
    if (fresh && current >= 0) reveal(ranges[current]);
  }, [query, changes]);

  // Painted with the count, in the same frame.
  useLayoutEffect(() => {
    paint(found.ranges, found.current);
  }, [found]);

  function go(backwards) {
    const current = stepMatch(found.current, found.ranges.length, backwards);
    setFound({ ...found, current });
    if (current >= 0) reveal(found.ranges[current]);
  }

  function onKeyDown(event) {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      go(event.shiftKey);
    } else if (event.key === "Escape") {
      event.preventDefault();
      onClose();
    }
  }

  const count = countLabel(found.current, found.ranges.length, query);
  return (
    <div class="find-bar" role="search" data-test="find-bar" ref={bar}>
      <input
        ref={field}
        type="text"
        class="find-field"
        data-test="find-input"
        placeholder="Найти в чате"
        aria-label="Найти в чате"
        value={query}
        spellcheck={false}
        onInput={(event) => setQuery(event.currentTarget.value)}
        onKeyDown={onKeyDown}
      />
      <span class={`find-count ${count && found.ranges.length === 0 ? "none" : ""}`} data-test="find-count" aria-live="polite">
        {count}
      </span>
      <button type="button" class="find-button" data-test="find-prev" title="Предыдущее (Shift+Enter)" disabled={found.ranges.length === 0} onClick={() => go(true)}>
        ↑
      </button>
      <button type="button" class="find-button" data-test="find-next" title="Следующее (Enter)" disabled={found.ranges.length === 0} onClick={() => go(false)}>
        ↓
      </button>
      <button type="button" class="find-button" data-test="find-close" title="Закрыть (Esc)" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
