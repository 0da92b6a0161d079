// Added to every page of the download test build: the main page downloads the address the test
// left in the preference `model` twice, each in a frame of its own, as a page of the site would.
(async () => {
  "use strict";
  if (!window.__velmoIpc || location.pathname !== "/index.html") return;
  const { invoke } = await import(new URL("/assets/ipc.js", location.href).href);
  const { model } = await invoke("settings_get");
  for (let i = 0; i < 2; i++) {
    const frame = document.createElement("iframe");
    frame.src = model;
    document.body.append(frame);
  }
})();
