// The preferences (settings_get), kept once for the page; components subscribe to changes.
import { useEffect, useState } from "preact/hooks";
import { errorText, invoke } from "./api.js";

let current = null;
const subscribers = new Set();

function publish(prefs) {
  current = prefs;
  for (const subscriber of [...subscribers]) subscriber(prefs);
}

export async function loadPrefs() {
  publish(await invoke("settings_get"));
  return current;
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
    publish(stored);
    return current;
  }
  return loadPrefs();
}

export function currentPrefs() {
  return current;
}

export function usePrefs() {
  const [prefs, setPrefs] = useState(current);
  useEffect(() => {
    subscribers.add(setPrefs);
    if (current !== prefs) setPrefs(current);
    return () => subscribers.delete(setPrefs);
  }, []);
  return prefs;
}
