// The quick window's page.
import "./shared/styles.css";
import { render } from "preact";
import { loadPrefs } from "./shared/prefs.js";
import { applyTheme } from "./shared/theme.js";
import { QuickApp } from "./quick/QuickApp.jsx";
import { installContextMenu } from "./shared/ContextMenu.jsx";

async function start() {
  const prefs = await loadPrefs().catch(() => null);
  applyTheme(prefs ? prefs.theme : "system");
  installContextMenu();
  render(<QuickApp />, document.getElementById("root"));
}

start();
