// The main window's page: preferences and theme first, then the interface on the chat it showed
// last; it tells the back end that it is ready (which shows the window) and opens the route that
// waited for it.
import "./shared/styles.css";
import { render } from "preact";
import { invoke, onEvent } from "./shared/api.js";
import { runCommand } from "./shared/bus.js";
import { loadPrefs, currentPrefs, savePrefs } from "./shared/prefs.js";
import { applyTheme } from "./shared/theme.js";
import { back, followRoute, forward, navigate } from "./shared/router.js";
import { lastChatRoute, rememberRoute } from "./app/lastChat.js";
import { App } from "./app/App.jsx";
import { warmUpMarkdown } from "./markdown/warmup.js";
import { followAgent } from "./chat/agentRuns.js";
import { installContextMenu } from "./shared/ContextMenu.jsx";
import { loadFonts, mainFaces, settled } from "./shared/first_frame.js";
import { modelsLoaded } from "./shared/models.js";
import { authLoaded } from "./settings/auth.js";

// How long the first showing of the window waits at most for the page's fonts and data.
const firstFrameLimitMs = 2500;

function openRoute(path) {
  if (typeof path === "string" && path.startsWith("/")) navigate(path);
}

// The menu's commands (Part of the application menu and the menu-bar menu).
function uiCommand(command) {
  if (!command || typeof command.name !== "string") return;
  switch (command.name) {
    case "open":
      openRoute(command.path);
      break;
    case "new-chat":
      navigate("/");
      runCommand("focus-composer");
      break;
    case "settings":
      navigate("/settings/general");
      break;
    case "back":
      back();
      break;
    case "forward":
      forward();
      break;
    case "toggle-sidebar": {
      const prefs = currentPrefs();
      savePrefs({ sidebar: !(prefs && prefs.sidebar !== false) }).catch(() => {});
      break;
    }
    case "search":
      runCommand("search");
      break;
    case "find":
      // Finds in the open chat (the chat view's find bar); elsewhere there is nothing to find in.
      runCommand("find");
      break;
    case "attach":
    case "screenshot":
      runCommand(command.name);
      break;
    default:
      break;
  }
}

async function start() {
  const fonts = loadFonts(mainFaces);
  let prefs = null;
  try {
    prefs = await loadPrefs();
  } catch {
    prefs = null;
  }
  applyTheme(prefs ? prefs.theme : "system");
  // A reload or a restart opens the chat the window showed last.
  const last = lastChatRoute(prefs);
  if (last) navigate(last, { replace: true });
  followRoute(rememberRoute);
  onEvent("ui:command", uiCommand);
  // Before anything is shown: a reloaded page finds the agent's running replies again.
  followAgent();
  installContextMenu();
  render(<App />, document.getElementById("root"));
  // The window shows the first frame laid out as it stays: fonts in, the model button and the
  // account at the sidebar's foot with what they will show.
  await settled([fonts, modelsLoaded(), authLoaded()], firstFrameLimitMs);
  try {
    const route = await invoke("ui_ready");
    openRoute(route);
  } catch {
    // The window is shown by the back end's own fallback.
  }
  // The first key pressed in the page (a question being typed) warms the renderers up; a page
  // at rest holds none of them.
  window.addEventListener("keydown", warmUpMarkdown, { capture: true, once: true });
}

start();
