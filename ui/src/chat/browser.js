// How the agent's calls of the Browser tool read in the agent view: one Russian line made from
// the call's input ("Открыть 127.0.0.1:8080/", "Нажать [3]"), and the host an "open" call asks
// for. Plain functions: no page, no back end.

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const textOf = (value) => (typeof value === "string" ? value : "");

// The element number of a click or type as the tool reads it: a whole number, or a text of
// digits; null otherwise.
function elementNumber(index) {
  if (typeof index === "number" && Number.isFinite(index) && index >= 0) return Math.trunc(index);
  if (typeof index === "string" && /^\+?\d+$/.test(index.trim())) return Number(index.trim().replace(/^\+/, ""));
  return null;
}

const numbered = (verb, index) => {
  const number = elementNumber(index);
  return number === null ? verb : `${verb} [${number}]`;
};

// The address without its http(s) scheme: "127.0.0.1:8080/".
function shownAddress(url) {
  return textOf(url).trim().replace(/^https?:\/\//i, "");
}

// The line of one Browser call from its input.
export function browserLine(input) {
  const call = isObject(input) ? input : {};
  const action = typeof call.action === "string" ? call.action : "snapshot";
  switch (action) {
    case "open": {
      const address = shownAddress(call.url);
      return address ? `Открыть ${address}` : "Открыть";
    }
    case "snapshot":
      return "Страница";
    case "click":
      return numbered("Нажать", call.index);
    case "type":
      return numbered("Ввести в", call.index);
    case "back":
      return "Назад";
    case "screenshot":
      return "Снимок страницы";
    case "eval":
      return "Скрипт";
    case "close":
      return "Закрыть вкладку";
    default:
      return `Браузер: «${action}»`;
  }
}

// The host an "open" call would reach ("127.0.0.1"), or null when its address has none.
export function browserHost(input) {
  const url = isObject(input) ? textOf(input.url).trim() : "";
  try {
    const host = new URL(url).hostname;
    return host || null;
  } catch {
    return null;
  }
}

// The script of an "eval" call, or null for any other call.
export function browserScript(input) {
  const call = isObject(input) ? input : {};
  return call.action === "eval" ? textOf(call.script) : null;
}
