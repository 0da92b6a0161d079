// What the interface says about the update status (update_status, the `update` event):
//   {state: "available" | "ready", version, notes} | {state: "downloading", version, downloaded, total}
//   | {state: "installing", version} | {state: "error", version, error} | null

// The notice for the banner, or null when there is nothing to announce. `install` is true where
// update_install can start the installation (it downloads what is still missing).
export function updateNotice(status) {
  if (!status || typeof status !== "object" || typeof status.version !== "string") return null;
  const version = status.version;
  switch (status.state) {
    case "available":
      return { title: `Доступна версия ${version}`, detail: "", install: true, progress: null };
    case "ready":
      return { title: `Версия ${version} готова`, detail: "Загружена и готова к установке", install: true, progress: null };
    case "downloading": {
      const progress = downloadShare(status);
      const detail = progress === null ? "Загрузка…" : `Загрузка… ${Math.round(progress * 100)}%`;
      return { title: `Обновление до ${version}`, detail, install: false, progress };
    }
    case "installing":
      return { title: `Установка ${version}…`, detail: "Программа перезапустится", install: false, progress: null };
    default:
      return null;
  }
}

function downloadShare(status) {
  const total = Number(status.total);
  const done = Number(status.downloaded);
  if (!Number.isFinite(total) || total <= 0 || !Number.isFinite(done)) return null;
  return Math.min(1, Math.max(0, done / total));
}

// The line for the about page: every state, errors included.
export function updateStatusText(status) {
  if (!status || typeof status !== "object") return "Проверка ещё не проводилась";
  if (status.state === "error") return `Не удалось обновиться до ${status.version}: ${status.error ?? ""}`.trim();
  const notice = updateNotice(status);
  if (!notice) return "Проверка ещё не проводилась";
  return notice.detail ? `${notice.title}. ${notice.detail}` : notice.title;
}

// When a check was made, as the status line says it: "в 14:32" today, else with the day.
export function checkTime(at, now = new Date()) {
  const when = new Date(at);
  const time = when.toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit" });
  if (when.toDateString() === now.toDateString()) return `в ${time}`;
  return `${when.toLocaleDateString("ru-RU", { day: "numeric", month: "long" })} в ${time}`;
}

// The about page's one status line, from the update status and the last check asked for there
// (`check`: {at, found: version or null, error: text or ""}, or null before any): {text, error}.
// The status holds what is known (a check that finds nothing keeps it, as the back end does); a
// failed check says when it failed and leaves what was known before standing beside it.
export function updateLine(status, check = null, now = new Date()) {
  const known = updateNotice(status) || status?.state === "error" ? updateStatusText(status) : null;
  const failedInstall = status?.state === "error";
  if (!check || !check.at) return { text: known ?? updateStatusText(null), error: failedInstall };
  if (check.error) {
    const failed = `Не удалось проверить обновления ${checkTime(check.at, now)}: ${check.error}`;
    return { text: known ? `${known}. ${failed}` : failed, error: true };
  }
  if (known) return { text: known, error: failedInstall };
  if (check.found) return { text: `Найдена версия ${check.found}`, error: false };
  return { text: `У вас последняя версия (проверено ${checkTime(check.at, now)})`, error: false };
}
