// The models a chat can use: the enabled providers' chosen models, and the service's own when
// signed in. The providers' settings call reloadModels() after a change.
import { useEffect } from "preact/hooks";
import { invoke, serviceModels } from "./api.js";
import { pageValue } from "./page_value.js";

const models = pageValue({ groups: [], signedIn: false, loaded: false });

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
  models.set({ groups, signedIn: !!(auth && auth.signedIn), loaded: true });
  return models.get();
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

// Resolves once the models have been read the first time.
export function modelsLoaded() {
  return models.when((value) => value.loaded);
}

export function useModels() {
  const value = models.use();
  useEffect(() => {
    if (!models.get().loaded) reloadModels();
  }, []);
  return value;
}
