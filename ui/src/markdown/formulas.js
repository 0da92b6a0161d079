// Formulas as HTML by KaTeX, with its style sheet; loaded on first use (renderers.js).
import katex from "katex";
import "katex/dist/katex.min.css";

const cacheSize = 200;
const cache = new Map();

export function formulaHtml(tex, display) {
  const key = `${display ? "D" : "I"}${tex}`;
  let html = cache.get(key);
  if (html === undefined) {
    html = katex.renderToString(tex, { displayMode: display, throwOnError: false, strict: false, output: "htmlAndMathml" });
    if (cache.size >= cacheSize) cache.delete(cache.keys().next().value);
    cache.set(key, html);
  }
  return html;
}
