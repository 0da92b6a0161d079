// The update status for the banner and the about page: update_status at the start, then the
// `update` event.
import { useEffect, useState } from "preact/hooks";
import { invoke, onEvent } from "../shared/api.js";

let status = null;
let started = false;
const subscribers = new Set();

function publish(next) {
  status = next ?? null;
  for (const subscriber of [...subscribers]) subscriber(status);
}

function start() {
  if (started) return;
  started = true;
  let heard = false;
  onEvent("update", (next) => {
    heard = true;
    publish(next);
  });
  // An event that came first is newer than the answer.
  invoke("update_status").then((next) => heard || publish(next), () => {});
}

export function useUpdateStatus() {
  const [value, setValue] = useState(status);
  useEffect(() => {
    subscribers.add(setValue);
    setValue(status);
    start();
    return () => subscribers.delete(setValue);
  }, []);
  return value;
}

export function installUpdate() {
  return invoke("update_install");
}
