// Arrow keys in a list of choices (a menu, the model list): Up and Down move the focus between
// its enabled buttons, wrapping round, Home and End go to the first and the last; Enter and Space
// are the buttons' own. Returns true when the key was taken.
export function moveInMenu(event, box, selector = "button:not([disabled])") {
  if (!box) return false;
  const items = [...box.querySelectorAll(selector)];
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement);
  let next;
  switch (event.key) {
    case "ArrowDown":
      next = at < 0 ? 0 : (at + 1) % items.length;
      break;
    case "ArrowUp":
      next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
      break;
    case "Home":
      next = 0;
      break;
    case "End":
      next = items.length - 1;
      break;
    default:
      return false;
  }
  event.preventDefault();
  items[next].focus();
  return true;
}
