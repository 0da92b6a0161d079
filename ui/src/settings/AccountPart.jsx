// The account in the settings: who is signed in, or the sign-in.
import { invoke } from "../shared/api.js";
import { SignInBox } from "./AccountButton.jsx";
import { signOut, useAuth, userLabel } from "./auth.js";
import { Row, Section } from "./controls.jsx";

export function AccountPart() {
  const auth = useAuth();
  if (!auth.loaded) return <div class="muted">Загрузка…</div>;
  if (!auth.signedIn) {
    return (
      <Section>
        <div class="account-signed-out">
          <p>Войдите, чтобы пользоваться моделями сервиса «Вельмо» без своих ключей.</p>
          <SignInBox auth={auth} />
        </div>
      </Section>
    );
  }
  return (
    <Section>
      <Row label="Имя">{userLabel(auth.user) || "—"}</Row>
      <Row label="Почта">{auth.user?.email || "—"}</Row>
      {auth.offline && <Row label="Сервис" hint="Сейчас недоступен: работают только ваши провайдеры" />}
      <Row label="Аккаунт на сайте">
        <button type="button" class="button" onClick={() => invoke("open_site", { path: "/" }).catch(() => {})}>
          Открыть сайт
        </button>
      </Row>
      <Row label="Выход">
        <button type="button" class="button danger" data-test="sign-out" onClick={signOut}>
          Выйти
        </button>
      </Row>
      {auth.error && <p class="error-text">{auth.error}</p>}
    </Section>
  );
}
