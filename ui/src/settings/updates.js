// The update status for the banner and the about page: update_status at the start, then the
// `update` event.
import { invoke, onEvent } from "../shared/api.js";
import { pageValue } from "../shared/page_value.js";

const status = pageValue(null, start);

function publish(next) {
  status.set(next ?? null);
}

function start() {
  let heard = false;
  onEvent("update", (next) => {
    heard = true;
    publish(next);
  });
  // An event that came first is newer than the answer.
  invoke("update_status").then((next) => heard || publish(next), () => {});
}

export function useUpdateStatus() {
  return status.use();
}

export function installUpdate() {
  return invoke("update_install");
}
