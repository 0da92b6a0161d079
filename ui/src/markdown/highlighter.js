// Code highlighted by highlight.js with its common languages; loaded on first use (renderers.js).
import hljs from "highlight.js/lib/common";

// Longer code without a named language is not guessed at: guessing tries every language.
const autoDetectMaxChars = 400;

// The code as highlighted HTML, or null when it is shown without colours.
export function highlightCode(code, language) {
  try {
    if (language && hljs.getLanguage(language)) return hljs.highlight(code, { language, ignoreIllegals: true }).value;
    if (!language && code.length <= autoDetectMaxChars) return hljs.highlightAuto(code).value;
  } catch {
    // Shown without colours.
  }
  return null;
}
