// What the settings page says about the agent's control of the computer: one line made from the
// back end's `computer_status` ({supported, permissions: {input, screen}}), read again every
// 2.5 s while something is missing. Plain functions: the page passes the command in.

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

export const CHECK_EVERY_MS = 2500;

// Whether the screen, the mouse and the keyboard can all be used.
export function computerReady(status) {
  if (!isObject(status) || status.supported !== true) return false;
  const permissions = isObject(status.permissions) ? status.permissions : {};
  return permissions.input === true && permissions.screen === true;
}

// The line for a status: what works, or what is missing. Not supported while the X display
// answered (input or screen there) is a Wayland session, whose X server reaches only X programs;
// not supported with neither is no X display at all.
export function computerStatusText(status) {
  if (!isObject(status)) return "Не удалось узнать, доступен ли экран";
  const permissions = isObject(status.permissions) ? status.permissions : {};
  if (status.supported !== true) {
    const displayAnswered = permissions.input === true || permissions.screen === true;
    return displayAnswered ? "Сеанс Wayland: управление работает только в X11" : "Нет дисплея X11";
  }
  const missing = [];
  if (permissions.input !== true) missing.push("X-сервер без расширения XTEST");
  if (permissions.screen !== true) missing.push("Снимок экрана X-сервера не читается");
  return missing.length ? missing.join("; ") : "Экран, мышь и клавиатура доступны";
}

// Reads the status now and again every `everyMs` while it is not ready; `show` gets each
// outcome, {status} or {error}. `recheck` reads at once (the window's focus, the user's button);
// only the latest read is shown and schedules the next. `stop` ends it.
export function watchComputerStatus(read, show, everyMs = CHECK_EVERY_MS) {
  let timer = null;
  let latest = 0;
  let stopped = false;

  async function check() {
    clearTimeout(timer);
    timer = null;
    latest += 1;
    const mine = latest;
    let outcome;
    try {
      outcome = { status: await read() };
    } catch (error) {
      outcome = { error };
    }
    if (stopped || mine !== latest) return;
    show(outcome);
    if (!computerReady(outcome.status)) timer = setTimeout(check, everyMs);
  }

  check();
  return {
    recheck: check,
    stop() {
      stopped = true;
      clearTimeout(timer);
    },
  };
}
