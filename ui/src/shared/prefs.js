// The preferences (settings_get), kept once for the page; components subscribe to changes.
import { errorText, invoke } from "./api.js";
import { pageValue } from "./page_value.js";

const prefs = pageValue(null);

export async function loadPrefs() {
  prefs.set(await invoke("settings_get"));
  return prefs.get();
}

// Stores a patch of preferences; resolves with the stored preferences or rejects with the
// back end's message (a refused value leaves every preference as it was).
export async function savePrefs(patch) {
  let stored;
  try {
    stored = await invoke("settings_set", { patch });
  } catch (error) {
    throw errorText(error);
  }
  if (stored && typeof stored === "object" && !Array.isArray(stored)) {
    prefs.set(stored);
    return prefs.get();
  }
  return loadPrefs();
}

export function currentPrefs() {
  return prefs.get();
}

export function usePrefs() {
  return prefs.use();
}
