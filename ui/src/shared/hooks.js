// Hooks shared by the pages.
import { useEffect, useRef } from "preact/hooks";
import { onEvent } from "./api.js";

// Listens to a back-end event while the component is mounted; the latest handler is called.
export function useEvent(name, handler) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => onEvent(name, (payload) => latest.current(payload)), [name]);
}

// A menu or popup that goes away on a press outside its box or on Escape: while `active`,
// `onDismiss` is called for either. Returns the ref for the box.
export function useDismiss(active, onDismiss) {
  const box = useRef(null);
  const latest = useRef(onDismiss);
  latest.current = onDismiss;
  useEffect(() => {
    if (!active) return undefined;
    const close = (event) => {
      if (event.type !== "keydown") {
        if (!box.current?.contains(event.target)) latest.current();
      } else if (event.key === "Escape" && !event.defaultPrevented) {
        // Taken here: an Escape closes the innermost thing open, not the view behind it too.
        event.preventDefault();
        latest.current();
      }
    };
    document.addEventListener("mousedown", close);
    document.addEventListener("keydown", close);
    return () => {
      document.removeEventListener("mousedown", close);
      document.removeEventListener("keydown", close);
    };
  }, [active]);
  return box;
}
