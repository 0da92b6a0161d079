// The sign-in state that the account button and the account settings share: auth_status at the
// start, then the events auth:changed and auth:waiting. The models are reloaded whenever the
// signed-in state changes (the service's models come and go with it).
import { callReply, errorText, followState, invoke, onEvent } from "../shared/api.js";
import { reloadModels } from "../shared/models.js";
import { pageValue } from "../shared/page_value.js";

const auth = pageValue(
  { loaded: false, signedIn: false, user: null, offline: false, waiting: null, busy: false, error: "" },
  start,
);

function publish(change) {
  const before = auth.get().signedIn;
  auth.set({ ...auth.get(), ...change });
  if (before !== auth.get().signedIn) reloadModels();
}

function applyStatus(status) {
  publish({
    loaded: true,
    signedIn: !!status?.signedIn,
    user: status?.user ?? null,
    offline: !!status?.offline,
  });
}

function start() {
  onEvent("auth:waiting", (payload) => publish({ waiting: payload?.url ?? "" }));
  followState("auth_status", "auth:changed", applyStatus, () => publish({ loaded: true }));
}

export async function signIn() {
  publish({ busy: true, error: "", waiting: null });
  try {
    // The stored login itself arrives with auth:changed.
    await callReply("auth_login");
    publish({ busy: false, waiting: null });
  } catch (error) {
    publish({ busy: false, waiting: null, error: errorText(error) });
  }
}

export function cancelSignIn() {
  invoke("auth_cancel").catch(() => {});
}

export async function signOut() {
  try {
    await invoke("auth_logout");
  } catch (error) {
    publish({ error: errorText(error) });
  }
}

// The user's name, else the e-mail address.
export function userLabel(user) {
  if (!user || typeof user !== "object") return "";
  return (typeof user.name === "string" && user.name.trim()) || (typeof user.email === "string" && user.email) || "";
}

// Resolves once the sign-in state is known (the account button shows it).
export function authLoaded() {
  return auth.when((value) => value.loaded);
}

export function useAuth() {
  return auth.use();
}
