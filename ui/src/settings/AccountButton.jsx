// The account at the sidebar's foot: "Войти" while signed out (with the browser's sign-in in
// progress), the user's name and a small menu while signed in.
import { useState } from "preact/hooks";
import { useDismiss } from "../shared/hooks.js";
import { invoke } from "../shared/api.js";
import { navigate } from "../shared/router.js";
import { cancelSignIn, signIn, signOut, useAuth, userLabel } from "./auth.js";
import "./account.css";

function initial(label) {
  return (label.trim()[0] ?? "?").toUpperCase();
}

function SignedIn({ auth }) {
  const [open, setOpen] = useState(false);
  const box = useDismiss(open, () => setOpen(false));
  const label = userLabel(auth.user) || "Аккаунт";
  const pick = (action) => () => {
    setOpen(false);
    action();
  };
  return (
    <div class="account" ref={box}>
      <button
        type="button"
        class="account-button"
        data-test="account"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <span class="avatar" aria-hidden="true">
          {initial(label)}
        </span>
        <span class="account-name">{label}</span>
        {auth.offline && <span class="account-offline" title="Сервис сейчас недоступен" />}
      </button>
      {open && (
        <div class="account-menu" role="menu">
          {auth.user?.email && <div class="account-menu-email muted">{auth.user.email}</div>}
          <button type="button" role="menuitem" onClick={pick(() => invoke("open_site", { path: "/" }).catch(() => {}))}>
            Открыть сайт
          </button>
          <button type="button" role="menuitem" onClick={pick(() => navigate("/settings/account"))}>
            Настройки
          </button>
          <button type="button" role="menuitem" class="danger" data-test="sign-out" onClick={pick(signOut)}>
            Выйти
          </button>
        </div>
      )}
    </div>
  );
}

export function SignInBox({ auth }) {
  if (auth.busy) {
    return (
      <div class="sign-in-wait">
        <span class="muted">{auth.waiting !== null ? "Продолжите вход в открывшемся браузере" : "Открываем браузер…"}</span>
        <button type="button" class="button ghost small" onClick={cancelSignIn}>
          Отмена
        </button>
      </div>
    );
  }
  return (
    <div class="sign-in">
      <button type="button" class="button primary sign-in-button" data-test="sign-in" onClick={signIn}>
        Войти
      </button>
      {auth.error && <div class="error-text sign-in-error">{auth.error}</div>}
    </div>
  );
}

export function AccountButton() {
  const auth = useAuth();
  if (!auth.loaded) return <div class="account-placeholder" />;
  return auth.signedIn ? <SignedIn auth={auth} /> : <SignInBox auth={auth} />;
}
