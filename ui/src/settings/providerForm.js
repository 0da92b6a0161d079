// The provider form's records: what the form starts from, what it asks the provider for its
// models, which found models start chosen, and what it hands to provider_save. No calls here.

export const providerFormats = [
  { value: "openai", label: "OpenAI-совместимый" },
  { value: "anthropic", label: "Anthropic" },
];

// The form for a stored provider (as providers_list gives it) or for a new one.
export function formFromProvider(info) {
  if (!info) {
    return { id: "", name: "", format: "openai", baseUrl: "", apiKey: "", removeKey: false, enabled: true };
  }
  return {
    id: info.id,
    name: info.name ?? "",
    format: info.format || "openai",
    baseUrl: info.baseUrl ?? "",
    apiKey: "",
    removeKey: false,
    enabled: info.enabled !== false,
  };
}

function typedKey(form) {
  return typeof form.apiKey === "string" ? form.apiKey.trim() : "";
}

// The arguments of provider_models: the key typed now, else the stored one through the id. A key
// marked for removal is not used.
export function modelsQuery(form) {
  const args = { format: form.format, baseUrl: form.baseUrl.trim() };
  const key = typedKey(form);
  if (key) args.apiKey = key;
  else if (form.id && !form.removeKey) args.id = form.id;
  return args;
}

function addressOrigin(text) {
  try {
    return new URL(text.trim()).origin;
  } catch {
    return null;
  }
}

// A stored key goes only to the scheme, host and port it was saved with: for another one the key
// must be typed again (a new path on the same server keeps it). A new address that is not a link
// yet asks for nothing.
export const keyForNewAddress = "Ключ нужно ввести заново для нового адреса";
export function keyNeededAgain(original, form) {
  if (!original?.hasKey || form.removeKey || typedKey(form)) return false;
  const next = addressOrigin(form.baseUrl);
  return next !== null && next !== addressOrigin(original.baseUrl ?? "");
}

// The models that start checked after a check: all of them for a provider without chosen
// models, else the ones it had chosen and that the provider still lists (all when none is).
export function initialChoice(found, stored) {
  const ids = found.map((model) => model.id);
  const before = new Set((stored ?? []).map((model) => model.id));
  const kept = ids.filter((id) => before.has(id));
  return new Set(before.size > 0 && kept.length > 0 ? kept : ids);
}

// The arguments of provider_save. The key: a typed one replaces the stored key, a removal sends
// the empty text (which removes it), and otherwise no key is sent (the stored one is kept).
export function saveRequest(original, form, models, chosen) {
  const provider = {
    id: form.id || "",
    template: original?.template ?? null,
    name: form.name.trim(),
    format: form.format,
    baseUrl: form.baseUrl.trim(),
    enabled: form.enabled,
    models: models
      .filter((model) => chosen.has(model.id))
      .map((model) => ({ id: model.id, name: model.name ?? null, vision: !!model.vision, reasoning: !!model.reasoning })),
    keyUrl: original?.keyUrl ?? null,
  };
  const args = { provider };
  const key = typedKey(form);
  if (key) args.apiKey = key;
  else if (form.removeKey) args.apiKey = "";
  return args;
}

// A stored provider as provider_save takes it back, with one change (the enabled switch).
export function storedRecord(info, change = {}) {
  const { hasKey, keyHint, ...provider } = info;
  return { ...provider, ...change };
}

// What keeps Save from saving now: "name" (none typed), "address" (the stored key must be typed
// again for the new address), "check" (the last check failed for what the form holds), "ask" (no
// model is chosen and the user was not asked yet), or null. `failed`: the last check's reason.
export function saveBlock({ form, failed, models, chosen, asking, newAddress }) {
  if (!form.name.trim()) return "name";
  if (newAddress) return "address";
  if (failed) return "check";
  if (!asking && !models.some((model) => chosen.has(model.id))) return "ask";
  return null;
}
