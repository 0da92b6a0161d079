// The pages' own context menu, in place of the web view's (which would offer navigation and a
// reload that throws the page away): copy for selected text, the editing commands in a text
// field, open or copy a link (opened by the back end's opener rules), copy a code block.
import { render } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke } from "./api.js";
import { copyText } from "./clipboard.js";
import { contextItems } from "./context_menu.js";
import { moveInMenu } from "./menu_keys.js";
import "./context_menu.css";

function isTextField(element) {
  if (element instanceof HTMLTextAreaElement) return true;
  if (!(element instanceof HTMLInputElement)) return false;
  return ["text", "search", "url", "email", "password", "tel", "number", ""].includes(element.type);
}

function codeText(block) {
  const lines = block.querySelectorAll(".code-line");
  if (lines.length) return [...lines].map((line) => line.textContent).join("\n");
  return (block.querySelector("code") || block).textContent;
}

// What was pressed: the field, link or code block, and the selected text at that moment.
function placeOf(target) {
  const element = target instanceof Element ? target : target?.parentElement;
  if (!element) return {};
  const input = element.closest("input, textarea");
  if (input && isTextField(input)) {
    const selected = input.type !== "password" && input.selectionStart !== input.selectionEnd;
    return { input, field: { readOnly: input.readOnly || input.disabled, selected, empty: !input.value } };
  }
  const anchor = element.closest("a[href]");
  const href = anchor ? anchor.getAttribute("href") : null;
  const block = element.closest(".code-block, pre");
  return {
    link: href && !href.startsWith("#") ? href : null,
    code: block ? codeText(block) : null,
    selection: String(window.getSelection() || ""),
  };
}

// Carries out one entry. Cut and paste act on the field, which keeps its focus and selection
// while the menu is open (the menu takes no focus from it on a press).
async function perform(id, place) {
  const { input } = place;
  switch (id) {
    case "copy":
      if (input) {
        input.focus();
        await copyText(input.value.slice(input.selectionStart, input.selectionEnd));
      } else {
        await copyText(place.selection);
      }
      break;
    case "cut":
      input.focus();
      if (!document.execCommand("cut")) {
        const { selectionStart: from, selectionEnd: to } = input;
        await copyText(input.value.slice(from, to));
        input.setRangeText("", from, to, "end");
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }
      break;
    case "paste": {
      input.focus();
      let text = null;
      try {
        text = await navigator.clipboard.readText();
      } catch {
        text = null;
      }
      if (text === null) {
        document.execCommand("paste");
      } else if (!document.execCommand("insertText", false, text)) {
        input.setRangeText(text, input.selectionStart, input.selectionEnd, "end");
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }
      break;
    }
    case "select-all":
      input.focus();
      input.select();
      break;
    case "open-link":
      invoke("open_external", { url: place.link }).catch(() => {});
      break;
    case "copy-link":
      await copyText(place.link);
      break;
    case "copy-code":
      await copyText(place.code);
      break;
    default:
      break;
  }
}

function Menu({ x, y, place, items, onClose }) {
  const box = useRef(null);
  const [at, setAt] = useState({ left: x, top: y });

  // Kept inside the window.
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const { width, height } = element.getBoundingClientRect();
    setAt({
      left: Math.max(4, Math.min(x, window.innerWidth - width - 4)),
      top: Math.max(4, Math.min(y, window.innerHeight - height - 4)),
    });
  }, [x, y]);

  useEffect(() => {
    const away = (event) => {
      if (!box.current?.contains(event.target)) onClose();
    };
    const keys = (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        onClose();
      } else {
        moveInMenu(event, box.current);
      }
    };
    document.addEventListener("mousedown", away, true);
    document.addEventListener("keydown", keys, true);
    window.addEventListener("blur", onClose);
    window.addEventListener("resize", onClose);
    document.addEventListener("scroll", onClose, true);
    return () => {
      document.removeEventListener("mousedown", away, true);
      document.removeEventListener("keydown", keys, true);
      window.removeEventListener("blur", onClose);
      window.removeEventListener("resize", onClose);
      document.removeEventListener("scroll", onClose, true);
    };
  }, []);

  return (
    <div
      class="context-menu"
      role="menu"
      data-test="context-menu"
      ref={box}
      style={{ left: `${at.left}px`, top: `${at.top}px` }}
      // A press on the menu leaves the focus and the selection where they are.
      onMouseDown={(event) => event.preventDefault()}
      onContextMenu={(event) => event.preventDefault()}
    >
      {items.map((item) => (
        <button
          type="button"
          role="menuitem"
          key={item.id}
          class="context-menu-item"
          data-test="context-item"
          data-id={item.id}
          disabled={item.disabled}
          onClick={() => {
            onClose();
            perform(item.id, place).catch(() => {});
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}

// Puts the menu on the page: every right press (or the menu key) opens ours, never the engine's.
export function installContextMenu() {
  const host = document.createElement("div");
  host.className = "context-menu-host";
  document.body.appendChild(host);
  const close = () => render(null, host);
  // A right press leaves the selection and the focus as they are (the engine would drop the
  // selection that the menu is about to copy).
  document.addEventListener(
    "mousedown",
    (event) => {
      if (event.button === 2) event.preventDefault();
    },
    true,
  );
  document.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    const place = placeOf(event.target);
    const items = contextItems(place);
    render(null, host);
    if (items.length === 0) return;
    let { clientX: x, clientY: y } = event;
    // The menu key: at the element with the focus.
    if (x === 0 && y === 0 && event.target instanceof Element) {
      const rect = event.target.getBoundingClientRect();
      x = rect.left + 8;
      y = rect.top + Math.min(rect.height, 24);
    }
    render(<Menu x={x} y={y} place={place} items={items} onClose={close} />, host);
  });
}
