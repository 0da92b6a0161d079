// Drives the pages of the end-to-end test build of the program: the back end adds it to every
// page, at the end of the document. In the interface's own pages it goes through the
// interface's wrapper module, as the interface does; in an attachment page (asset scheme) it
// speaks the raw channel, since such a page has no wrapper, and shows the answer it got by
// asking for a new window whose address carries it.
(async () => {
  "use strict";
  // An attachment page is not one of the program's own pages: it has no page channel, and a
  // message posted to the handler with a guessed token goes nowhere. It tells what it saw by
  // asking for a new window whose address carries it.
  if (location.protocol === "asset:") {
    const seen = { bridge: typeof window.__velmoIpc, text: document.body ? document.body.innerText.slice(0, 80) : "" };
    try {
      const message = JSON.stringify({ id: 1, cmd: "e2e_report", payload: { name: "from-asset", value: null } });
      seen.answer = await window.webkit.messageHandlers.velmoIpc.postMessage(["guessed", message]);
    } catch (error) {
      seen.error = String(error);
    }
    window.open("https://example.invalid/asset-answer?" + encodeURIComponent(JSON.stringify(seen)));
    return;
  }
  const ipc = window.__velmoIpc;
  if (!ipc) return;

  // The same module instance as the page's own (a user script has no base address of its own).
  const { invoke, listen, Channel } = await import(new URL("/assets/ipc.js", location.href).href);
  const report = (name, value) => invoke("e2e_report", { name, value });
  const outcome = async (promise) => {
    try {
      return { ok: true, value: await promise };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  };
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

  if (location.pathname !== "/index.html") {
    document.addEventListener("visibilitychange", () => report("visibility", document.visibilityState));
    await report("loaded", document.visibilityState);
    await painted();
    await report("rendered", true);
    return;
  }

  await listen("ui:command", (event) => report("ui-command", event.payload));
  await listen("quick:shown", () => report("quick-shown", true));
  await report("ready", await outcome(invoke("ui_ready")));
  await report("settings", await outcome(invoke("settings_get")));
  await report("set_size", await outcome(invoke("plugin:window|set_size", { value: { Logical: { width: 10, height: 10 } } })));

  const config = await invoke("e2e_config");
  await report("fetch", await outcome(fetch(`http://127.0.0.1:${config.port}/probe`).then((r) => r.status)));

  const received = [];
  await new Promise((resolve) => {
    const channel = new Channel((message) => {
      received.push(message.n);
      if (received.length === 100) resolve();
    });
    invoke("e2e_stream", { count: 100, onEvent: channel });
  });
  await report("stream", received);

  // The dialogs, notifications and opener add-ons' page scripts stand in for the page's own
  // alert, confirm, Notification and new-window links; the calls they make are not granted.
  const notification = new Notification("Вельмо", { body: "из страницы" });
  await report("page_scripts", {
    confirm: window.confirm("?"),
    alert: window.alert("!") === undefined,
    notification: notification instanceof EventTarget,
    permission: await Notification.requestPermission(),
  });
  const refused = {};
  for (const [command, payload] of [
    ["plugin:dialog|confirm", { message: "?" }],
    ["plugin:dialog|message", { message: "!" }],
    ["plugin:notification|notify", { options: { title: "Вельмо" } }],
    ["plugin:opener|open_url", { url: "https://example.invalid/direct" }],
  ]) {
    refused[command] = await outcome(invoke(command, payload));
  }
  await report("plugins", refused);

  // A link to a new target opens nowhere; a script's own window.open reaches the program's
  // new-window rule, which hands the address to the system's opener.
  const blank = document.createElement("a");
  blank.href = "https://example.invalid/elsewhere";
  blank.target = "_blank";
  blank.textContent = "elsewhere";
  document.body.append(blank);
  blank.click();
  blank.remove();
  const opened = window.open("https://example.invalid/popup");
  await report("links", { opened: opened === null, url: location.href });

  if (config.notify) await report("notification", await outcome(invoke("notify", { title: "Вельмо", body: "Агент ждёт ответа" })));
  if (config.shortcut) await report("shortcut", await outcome(invoke("set_shortcut", { enabled: true })));
  if (config.quickResize) {
    // The quick window's height as it settles after each resize (a bounded wait, frame by frame).
    const settled = async (height) => {
      await invoke("quick_resize", { height });
      let size = null;
      for (let i = 0; i < 100; i++) {
        size = await invoke("plugin:window|inner_size", { label: "quick" });
        if (size.height === height) break;
        await painted();
      }
      return size.height;
    };
    await invoke("quick_toggle");
    await report("quick-heights", [await settled(400), await settled(90)]);
  }
  if (config.asset) await report("asset", await outcome(invoke("e2e_open_asset")));
  if (config.remote) {
    await report("leaving", config.remote);
    location.href = config.remote;
    return;
  }

  // A heading in the accent colour on a white page, which the screenshot test looks for.
  document.body.style.cssText = "margin:0;background:#ffffff";
  const heading = document.createElement("h1");
  heading.textContent = "Вельмо";
  heading.style.cssText = "color:#6c4ce6;font-size:64px;margin:40px";
  document.body.append(heading);
  await painted();
  await report("rendered", true);
  await report("geometry", await outcome(invoke("plugin:window|inner_size")));
  if (config.download) {
    const link = document.createElement("a");
    link.href = config.download;
    document.body.append(link);
    link.click();
  }
  if (config.exit) {
    await invoke("quick_toggle");
    await invoke("e2e_exit");
  }
})();
