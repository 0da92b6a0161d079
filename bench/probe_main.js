
// Appended to the interface's main module in the start-up benchmark's build of the program: the
// interface's first command, settings_get; once it is answered, the page says it is ready, as the
// interface does.
import { invoke as benchInvoke } from "./ipc.js";
benchInvoke("settings_get").then(() => benchInvoke("ui_ready"));
