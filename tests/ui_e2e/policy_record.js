// Put at the end of every page of the WebDriver tests' build: keeps each content-policy violation
// of the page in window.__velmoPolicyViolations, from the event and from the engine's reports
// (whose buffer also holds those from before this script ran).
(() => {
  if (window.__velmoPolicyViolations) return;
  const seen = (window.__velmoPolicyViolations = []);
  const keep = (from, v) =>
    seen.push({
      from,
      directive: v.effectiveDirective || v.violatedDirective || "",
      blocked: v.blockedURI || v.blockedURL || "",
      source: v.sourceFile || "",
      line: v.lineNumber || 0,
      sample: v.sample || "",
    });
  document.addEventListener("securitypolicyviolation", (event) => keep("event", event), true);
  if (typeof ReportingObserver === "function") {
    new ReportingObserver((reports) => reports.forEach((report) => keep("report", report.body)), {
      types: ["csp-violation"],
      buffered: true,
    }).observe();
  }
})();

// Where the main elements of the page stood in the first frame its window showed, in
// window.__velmoFirstFrame ({visibleAtStart, fontsReady, rects, viewport, resizes}): measured in
// the first animation frame after the page became visible, that is the frame that was painted
// first. A page that was visible before this script ran records that instead.
(() => {
  if ("__velmoFirstFrame" in window) return;
  window.__velmoFirstFrame = null;
  const hooks = ["composer", "send", "model-picker", "new-chat", "chat-search", "open-settings", "sign-in", "account", "quick-input"];
  const rectOf = (element) => {
    if (!element) return null;
    const { x, y, width, height } = element.getBoundingClientRect();
    return { x, y, width, height };
  };
  const record = (visibleAtStart) => {
    const rects = {};
    for (const name of hooks) rects[name] = rectOf(document.querySelector(`[data-test="${name}"]`));
    rects["quick-panel"] = rectOf(document.querySelector(".quick-panel"));
    // No face of the interface's own typefaces that the page uses is still on its way (a face it
    // never asked for stays "unloaded"; the formulas' faces load when a formula needs them).
    const loading = [...(document.fonts || [])]
      .filter((face) => face.status === "loading")
      .map((face) => `${face.family.replace(/"/g, "")} ${face.weight}`);
    const fontsReady = !!document.fonts && !loading.some((face) => /^(Manrope|Unbounded) /.test(face));
    window.__velmoFirstFrame = { visibleAtStart, fontsReady, loading, rects, viewport: [innerWidth, innerHeight], resizes: window.__velmoResizes };
  };
  window.__velmoResizes = [[document.visibilityState, innerWidth, innerHeight]];
  addEventListener("resize", () => window.__velmoResizes.push([document.visibilityState, innerWidth, innerHeight]));
  if (document.visibilityState === "visible") {
    record(true);
    return;
  }
  const onChange = () => {
    if (document.visibilityState !== "visible") return;
    document.removeEventListener("visibilitychange", onChange);
    requestAnimationFrame(() => record(false));
  };
  document.addEventListener("visibilitychange", onChange);
})();
