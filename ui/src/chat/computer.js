// How the agent's calls of the Computer tool read in the agent view: one Russian line made from
// the call's input ("Клик в точке 500, 400"), and the action a Browser or Computer call names.
// Plain functions: no page, no back end.

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const textOf = (value) => (typeof value === "string" ? value : "");

// A number rounded to the nearest whole one, halves away from zero (as the back end writes
// points in its own texts).
const roundAway = (value) => Math.sign(value) * Math.round(Math.abs(value));

// "512, 300" for (512.4, 299.5).
export function pointText(x, y) {
  return `${roundAway(x)}, ${roundAway(y)}`;
}

// The input's point `name` as text, or null when it is not an array with two numbers.
function inputPoint(input, name) {
  const value = input[name];
  if (!Array.isArray(value)) return null;
  const numbers = value.filter((n) => typeof n === "number" && Number.isFinite(n));
  return numbers.length === 2 ? pointText(numbers[0], numbers[1]) : null;
}

const clicks = {
  left_click: "Клик",
  right_click: "Правый клик",
  middle_click: "Средний клик",
  double_click: "Двойной клик",
  triple_click: "Тройной клик",
};

const scrollWays = { down: "вниз", up: "вверх", left: "влево", right: "вправо" };

// Notches of a scroll as the tool takes them: a whole number within 1 … 30, else 3.
function scrollNotches(amount) {
  if (typeof amount !== "number" || !Number.isInteger(amount)) return 3;
  return Math.min(30, Math.max(1, amount));
}

// Seconds of a wait as the tool takes them: a number within 0 … 10, else 1.
function waitSeconds(duration) {
  if (typeof duration !== "number" || !Number.isFinite(duration)) return 1;
  return Math.min(10, Math.max(0, duration));
}

const at = (point) => (point ? ` в точке ${point}` : "");

// The line of one Computer call from its input.
export function computerLine(input) {
  const call = isObject(input) ? input : {};
  const action = textOf(call.action).trim();
  const text = textOf(call.text);
  const held = text.trim() ? ` с ${text.trim()}` : "";
  if (action in clicks) return `${clicks[action]}${at(inputPoint(call, "coordinate"))}${held}`;
  switch (action) {
    case "screenshot":
      return "Снимок экрана";
    case "mouse_move":
      return `Мышь${at(inputPoint(call, "coordinate"))}`;
    case "left_click_drag": {
      const from = inputPoint(call, "start_coordinate");
      const to = inputPoint(call, "coordinate");
      return `Перетаскивание${from ? ` из ${from}` : ""}${to ? ` в ${to}` : ""}`;
    }
    case "type":
      return `Ввод текста: ${[...text].length} симв.`;
    case "key":
      return text.trim() ? `Клавиши ${text.trim()}` : "Клавиши";
    case "scroll": {
      const direction = typeof call.scroll_direction === "string" ? call.scroll_direction : "down";
      const way = scrollWays[direction] ?? `«${direction}»`;
      return `Прокрутка ${way} на ${scrollNotches(call.scroll_amount)}${at(inputPoint(call, "coordinate"))}${held}`;
    }
    case "wait":
      return `Пауза ${waitSeconds(call.duration)} с`;
    case "cursor_position":
      return "Где курсор";
    case "":
      return "Компьютер";
    default:
      return `Компьютер: «${action}»`;
  }
}

// The action a Browser or Computer call names (Browser's default is "snapshot"); null for any
// other tool.
export function toolAction(name, input) {
  const call = isObject(input) ? input : {};
  if (name === "Computer") return textOf(call.action).trim();
  if (name === "Browser") return typeof call.action === "string" ? call.action : "snapshot";
  return null;
}

// The picture a tool result carries ({path, name, mime, size}), or null.
export function resultPicture(result) {
  const image = isObject(result) ? result.image : null;
  return isObject(image) && typeof image.path === "string" && image.path ? image : null;
}
