// Shared by both pages: the theme class on the root element and the placeholder view.

export function followSystemTheme() {
  const query = window.matchMedia("(prefers-color-scheme: dark)");
  const apply = () => document.documentElement.classList.toggle("dark", query.matches);
  apply();
  query.addEventListener("change", apply);
}

export function renderPlaceholder(root, title, text) {
  const box = document.createElement("main");
  box.className = "placeholder";
  const heading = document.createElement("h1");
  heading.textContent = title;
  const line = document.createElement("p");
  line.textContent = text;
  box.append(heading, line);
  root.replaceChildren(box);
}
