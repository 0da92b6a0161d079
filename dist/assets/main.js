// The main window's page. The wrapper module brings the command channel and the drag regions.
import { invoke } from "./ipc.js";
import { followSystemTheme, renderPlaceholder } from "./styles.js";

followSystemTheme();
const root = document.getElementById("root");
renderPlaceholder(root, "Вельмо", "Интерфейс загружается…");

// Telling the back end that the page is ready shows the main window at once; the answer is the
// route a deep link asked for before the page existed, if any.
invoke("ui_ready")
  .then((route) => {
    if (typeof route === "string" && route !== "") renderPlaceholder(root, "Вельмо", route);
  })
  .catch(() => {});
