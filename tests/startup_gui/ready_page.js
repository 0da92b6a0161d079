// Added to every page of the ui_ready test build: the main page says it is ready, as the
// interface does, and keeps what it hears in the preference `model`, where the test reads it.
(async () => {
  "use strict";
  if (!window.__velmoIpc || location.pathname !== "/index.html") return;
  const { invoke, listen } = await import(new URL("/assets/ipc.js", location.href).href);
  const note = (text) => invoke("settings_set", { patch: { model: text } });
  await listen("ui:command", (event) => note(`${event.payload.name}:${event.payload.path}`));
  const route = await invoke("ui_ready");
  await note(`ready:${JSON.stringify(route)}`);
})();
