// The first Markdown, formula, highlighted code and table that a page shows cost several times
// what later ones do: each renderer's first run, the formula fonts loaded, and their elements'
// styles matched for the first time. The main page pays that out of sight once the user starts
// on a question (the first key pressed loads the three renderers, each warmed up as it arrives),
// so that the reply's frames stay short from the first one; a page at rest holds none of them.
import { renderMarkdown } from "./render.js";
import { loadRenderer, onRendererLoaded } from "./renderers.js";

const samples = {
  markdown: "| a | b |\n|---|---|\n| 1 | **2** |\n\n- пункт\n\n> цитата `код` [ссылка](https://example.com)",
  formulas: "Формула: $$E = mc^2$$ и $a_i^2 + \\sqrt{b}$",
  code: "```js\nconst e = m * c * c;\n```\n\n```python\ndef f(x):\n    return x\n```",
};

function warmUp(sample) {
  const box = document.createElement("div");
  box.className = "markdown md-warmup";
  box.setAttribute("aria-hidden", "true");
  box.innerHTML = renderMarkdown(sample);
  document.body.appendChild(box);
  const remove = () => requestAnimationFrame(() => requestAnimationFrame(() => box.remove()));
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(remove, remove);
  else remove();
}

let started = false;

export function warmUpMarkdown() {
  if (started) return;
  started = true;
  onRendererLoaded((kind) => {
    if (kind !== "markdown" && samples[kind]) warmUp(samples[kind]);
  });
  // The formula renderer and the highlighter follow the parser: loaded and compiled while the
  // question is typed, not in the middle of the reply that first needs them.
  loadRenderer("markdown").then(
    () => {
      warmUp(samples.markdown);
      for (const kind of ["formulas", "code"]) loadRenderer(kind).catch(() => {});
    },
    () => {},
  );
}
