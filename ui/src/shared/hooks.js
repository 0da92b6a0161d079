// Hooks shared by the pages.
import { useEffect, useRef } from "preact/hooks";
import { onEvent } from "./api.js";

// Listens to a back-end event while the component is mounted; the latest handler is called.
export function useEvent(name, handler) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => onEvent(name, (payload) => latest.current(payload)), [name]);
}
