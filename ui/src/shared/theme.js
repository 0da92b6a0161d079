// The theme preference on the page (the attribute data-theme of the root element) and on the
// window (set_theme).
import { setWindowTheme } from "./api.js";

const dark = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;
let preference = "system";

function apply() {
  const resolved = preference === "system" ? (dark && dark.matches ? "dark" : "light") : preference;
  document.documentElement.dataset.theme = resolved;
}

if (dark) dark.addEventListener("change", apply);

export function applyTheme(theme) {
  const next = theme === "light" || theme === "dark" ? theme : "system";
  const changed = next !== preference;
  preference = next;
  apply();
  if (changed || !applyTheme.sent) setWindowTheme(next);
  applyTheme.sent = true;
}
