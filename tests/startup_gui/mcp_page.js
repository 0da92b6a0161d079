// Added to every page of the MCP test build: the main page says it is ready, which shows the
// window, and then lists the MCP servers again and again, as the settings page does while a
// server connects; each list starts the connects of the servers not yet connected.
(async () => {
  "use strict";
  if (!window.__velmoIpc || location.pathname !== "/index.html") return;
  const { invoke } = await import(new URL("/assets/ipc.js", location.href).href);
  await invoke("ui_ready");
  for (;;) {
    await invoke("mcp_list", {});
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
})();
