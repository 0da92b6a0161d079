// The quick window's page.
import "./shared/styles.css";
import { render } from "preact";
import { loadPrefs } from "./shared/prefs.js";
import { applyTheme } from "./shared/theme.js";
import { QuickApp } from "./quick/QuickApp.jsx";
import { installContextMenu } from "./shared/ContextMenu.jsx";
import { loadFonts, quickFaces } from "./shared/first_frame.js";

// The panel is there before the document has loaded, and so are the typefaces (the page preloads
// their files, which holds its load): the window is first shown once it has, never empty.
loadFonts(quickFaces);
installContextMenu();
render(<QuickApp />, document.getElementById("root"));
loadPrefs()
  .catch(() => null)
  .then((prefs) => applyTheme(prefs ? prefs.theme : "system"));
