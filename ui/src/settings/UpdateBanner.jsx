// The notice at the sidebar's foot while an update is found, downloading, ready or installing.
import { updateNotice } from "./updateNotice.js";
import { installUpdate, useUpdateStatus } from "./updates.js";

export function UpdateBanner() {
  const notice = updateNotice(useUpdateStatus());
  if (!notice) return null;
  return (
    <div class="update-banner" data-test="update-banner">
      <div class="update-banner-text">
        <div class="update-banner-title">{notice.title}</div>
        {notice.detail && <div class="muted">{notice.detail}</div>}
        {notice.progress !== null && (
          <div class="update-progress">
            <span style={{ width: `${notice.progress * 100}%` }} />
          </div>
        )}
      </div>
      {notice.install && (
        <button type="button" class="button primary small" data-test="update-install" onClick={() => installUpdate().catch(() => {})}>
          Установить
        </button>
      )}
    </div>
  );
}
