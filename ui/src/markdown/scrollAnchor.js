// Keeps what a reader sees in place while content changes height above it (a formula or code
// rendered late). Each scroller that follows its end stays at the end; any other keeps the
// element at the top of its view where it was.

// How near its end a scroller counts as following it (the message list's own measure).
export const endSlackPx = 48;

// The elements a view is held by: a message's blocks, else the message.
const anchorSelector = ".md-block, [data-test='message']";

function scrollerOf(element) {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

// The innermost element that crosses the view's top edge, else the first one below it; with its
// distance from that edge.
function anchorIn(scroller) {
  const top = scroller.getBoundingClientRect().top;
  let crossing = null;
  let below = null;
  for (const element of scroller.querySelectorAll(anchorSelector)) {
    const box = element.getBoundingClientRect();
    if (box.bottom <= top) continue;
    if (box.top < top) {
      if (!crossing || box.bottom <= crossing.bottom) crossing = { element, bottom: box.bottom, offset: box.top - top };
    } else if (!below || box.top < below.offset + top) {
      below = { element, offset: box.top - top };
    }
  }
  return crossing || below;
}

// Runs `change`, which alters `elements`, and scrolls their scrollers back to what they showed.
export function keepScrollPosition(elements, change) {
  const held = [];
  const seen = new Set();
  for (const element of elements) {
    const scroller = scrollerOf(element);
    if (!scroller || seen.has(scroller)) continue;
    seen.add(scroller);
    const atEnd = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < endSlackPx;
    held.push({ scroller, atEnd, anchor: atEnd ? null : anchorIn(scroller) });
  }
  change();
  for (const { scroller, atEnd, anchor } of held) {
    if (atEnd) {
      scroller.scrollTop = scroller.scrollHeight;
    } else if (anchor && anchor.element.isConnected) {
      const moved = anchor.element.getBoundingClientRect().top - scroller.getBoundingClientRect().top - anchor.offset;
      if (moved) scroller.scrollTop += moved;
    }
  }
}
