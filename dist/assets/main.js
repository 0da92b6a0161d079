// The main window's page. The wrapper module brings the command channel and the drag regions.
import "./ipc.js";
import { followSystemTheme, renderPlaceholder } from "./styles.js";

followSystemTheme();
renderPlaceholder(document.getElementById("root"), "Вельмо", "Интерфейс загружается…");
