// The update status for the banner and the about page: update_status at the start, then the
// `update` event.
import { followState, invoke } from "../shared/api.js";
import { pageValue } from "../shared/page_value.js";

const status = pageValue(null, start);

function publish(next) {
  status.set(next ?? null);
}

function start() {
  followState("update_status", "update", publish);
}

export function useUpdateStatus() {
  return status.use();
}

export function installUpdate() {
  return invoke("update_install");
}
