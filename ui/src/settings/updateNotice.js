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
