// The models a chat can use: the enabled providers' chosen models, and the service's own when
// signed in. The providers' settings call reloadModels() after a change.
import { useEffect, useState } from "preact/hooks";
import { invoke, serviceModels } from "./api.js";

let state = { groups: [], signedIn: false, loaded: false };
const subscribers = new Set();

function publish(next) {
  state = next;
  for (const subscriber of [...subscribers]) subscriber(state);
}

export async function reloadModels() {
  const [providers, auth] = await Promise.all([
    invoke("providers_list").catch(() => []),
    invoke("auth_status").catch(() => ({ signedIn: false })),
  ]);
  const groups = [];
  if (auth && auth.signedIn) {
    groups.push({ providerId: "velmo", name: "Вельмо", models: serviceModels.map((m) => ({ ...m })) });
  }
  for (const info of Array.isArray(providers) ? providers : []) {
    if (!info || info.enabled === false || !Array.isArray(info.models) || info.models.length === 0) continue;
    groups.push({
      providerId: info.id,
      name: info.name,
      models: info.models.map((m) => ({ id: m.id, name: m.name || m.id, vision: !!m.vision, reasoning: !!m.reasoning })),
    });
  }
  publish({ groups, signedIn: !!(auth && auth.signedIn), loaded: true });
  return state;
}

// "providerId:modelId", the form of the `model` preference.
export function modelKey(providerId, modelId) {
  return `${providerId}:${modelId}`;
}

export function splitModelKey(key) {
  const at = typeof key === "string" ? key.indexOf(":") : -1;
  if (at <= 0 || at === key.length - 1) return null;
  return { providerId: key.slice(0, at), model: key.slice(at + 1) };
}

export function useModels() {
  const [value, setValue] = useState(state);
  useEffect(() => {
    subscribers.add(setValue);
    setValue(state);
    if (!state.loaded) reloadModels();
    return () => subscribers.delete(setValue);
  }, []);
  return value;
}
