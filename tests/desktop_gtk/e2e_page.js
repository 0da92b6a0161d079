// Drives the pages of the end-to-end test application: the back end adds it to every page, at
// the end of the document. In the interface's own page it goes through the interface's wrapper
// module, as the interface does; in an attachment page (asset scheme) it speaks the raw channel,
// since such a page has no wrapper.
(async () => {
  "use strict";
  const ipc = window.__velmoIpc;
  if (!ipc) return;

  if (location.protocol === "asset:") {
    // Nothing may come back but a refusal; the application reports what its guard did.
    ipc.listen(() => {});
    ipc.post(JSON.stringify({ id: 1, cmd: "settings_get", payload: {} }));
    return;
  }

  // The same module instance as the page's own (a user script has no base address of its own).
  const { invoke, Channel } = await import(new URL("/assets/ipc.js", location.href).href);
  const report = (name, value) => invoke("e2e_report", { name, value });
  const outcome = async (promise) => {
    try {
      return { ok: true, value: await promise };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  };

  await report("settings", await outcome(invoke("settings_get")));
  await report("set_size", await outcome(invoke("plugin:window|set_size", { value: { Logical: { width: 10, height: 10 } } })));

  const config = await invoke("e2e_config");
  const port = config.port;
  await report("fetch", await outcome(fetch(`http://127.0.0.1:${port}/probe`).then((r) => r.status)));

  const received = [];
  await new Promise((resolve) => {
    const channel = new Channel((message) => {
      received.push(message.n);
      if (received.length === 100) resolve();
    });
    invoke("e2e_stream", { count: 100, onEvent: channel });
  });
  await report("stream", received);

  await report("alert_confirm", { confirm: window.confirm("?"), alert: window.alert("!") === undefined });

  // The notifications and opener add-ons' page scripts, and a script's own new window.
  new Notification("Вельмо", { body: "из страницы" });
  const blank = document.createElement("a");
  blank.href = "https://example.invalid/elsewhere";
  blank.target = "_blank";
  blank.textContent = "elsewhere";
  document.body.append(blank);
  blank.click();
  blank.remove();
  const opened = window.open("https://example.invalid/popup");
  await report("links", { opened: opened === null, url: location.href });

  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await report("rendered", true);
  await report("geometry", await outcome(invoke("plugin:window|inner_size")));
  if (config.download) {
    const link = document.createElement("a");
    link.href = config.download;
    document.body.append(link);
    link.click();
  }
  if (config.exit) await invoke("e2e_exit");
})();
