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
