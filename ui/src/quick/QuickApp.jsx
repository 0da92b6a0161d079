// The quick window: one growing field on a rounded panel. Enter sends the question to a new chat
// in the main window, Escape hides the window, and the window follows the panel's height.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { useEvent } from "../shared/hooks.js";
import { currentPrefs, loadPrefs } from "../shared/prefs.js";
import { applyTheme } from "../shared/theme.js";
import { askInMain, quickKeyAction } from "./question.js";

const fieldMaxHeight = 440;

function fitField(field) {
  field.style.height = "auto";
  field.style.height = `${Math.min(field.scrollHeight, fieldMaxHeight)}px`;
  field.style.overflowY = field.scrollHeight > fieldMaxHeight ? "auto" : "hidden";
}

// The preferences as they are now: the main window may have changed them since this page loaded.
async function freshPrefs() {
  try {
    return await loadPrefs();
  } catch {
    return currentPrefs();
  }
}

export function QuickApp() {
  const [text, setText] = useState("");
  const [note, setNote] = useState(null);
  const [busy, setBusy] = useState(false);
  const field = useRef(null);
  const panel = useRef(null);

  const focus = () => field.current?.focus();
  useEffect(() => {
    if (!busy) focus();
  }, [busy]);
  const reported = useRef(0);
  const reportHeight = (again = false) => {
    const height = Math.ceil(panel.current.getBoundingClientRect().height);
    if (again || height !== reported.current) {
      reported.current = height;
      invoke("quick_resize", { height }).catch(() => {});
    }
  };
  useEvent("quick:shown", () => {
    focus();
    // A size set while the window was hidden may not have held.
    reportHeight(true);
    freshPrefs().then((prefs) => prefs && applyTheme(prefs.theme));
  });

  // The window takes the panel's height (the back end keeps it within its limits).
  useEffect(() => {
    const observer = new ResizeObserver(() => reportHeight());
    observer.observe(panel.current);
    reportHeight();
    return () => observer.disconnect();
  }, []);
  useLayoutEffect(() => fitField(field.current), [text]);

  async function send() {
    if (busy) return;
    setBusy(true);
    try {
      const outcome = await askInMain(text, await freshPrefs());
      if (outcome?.hint) setNote({ kind: "hint", text: outcome.hint });
      else if (outcome) {
        setText("");
        setNote(null);
      }
    } catch (error) {
      setNote({ kind: "error", text: errorText(error) });
    } finally {
      setBusy(false);
    }
  }

  const onKeyDown = (event) => {
    const action = quickKeyAction(event);
    if (!action) return;
    event.preventDefault();
    if (action === "hide") invoke("quick_hide").catch(() => {});
    else send();
  };

  return (
    <div class="quick-panel" ref={panel} data-velmo-drag-region="">
      <div class="quick-row" data-velmo-drag-region="">
        <span class="quick-mark" aria-hidden="true" data-velmo-drag-region="" />
        <textarea
          ref={field}
          class="quick-input"
          data-test="quick-input"
          rows={1}
          placeholder="Спросите что угодно…"
          aria-label="Вопрос"
          value={text}
          disabled={busy}
          onInput={(event) => {
            setText(event.currentTarget.value);
            if (note) setNote(null);
          }}
          onKeyDown={onKeyDown}
        />
        <span class="quick-keys muted" aria-hidden="true" data-velmo-drag-region="">
          ↵
        </span>
      </div>
      {note && (
        <div class={`quick-note ${note.kind === "error" ? "error-text" : "muted"}`} data-test="quick-note">
          {note.text}
        </div>
      )}
    </div>
  );
}
