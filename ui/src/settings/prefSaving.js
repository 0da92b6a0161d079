// Saving one preference from a settings control: the back end's refusal is kept per key for the
// control to show, and the stored preferences, unchanged by a refusal, put the control back.
import { useState } from "preact/hooks";
import { errorText } from "../shared/api.js";
import { savePrefs } from "../shared/prefs.js";

export function usePrefSaving() {
  const [errors, setErrors] = useState({});
  const [refusals, setRefusals] = useState(0);
  const save = (key, patch) => {
    setErrors((current) => (current[key] ? { ...current, [key]: "" } : current));
    return savePrefs(patch).then(
      () => true,
      (error) => {
        setErrors((current) => ({ ...current, [key]: errorText(error) }));
        setRefusals((count) => count + 1);
        return false;
      },
    );
  };
  // `refusals` changes with every refusal: a key on uncontrolled fields remounts them with the
  // stored value.
  return { errors, save, refusals };
}
