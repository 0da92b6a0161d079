// The program's version, its updates and its data folder.
import { useEffect, useState } from "preact/hooks";
import { callReply, errorText, failureText, invoke } from "../shared/api.js";
import { Row, Section } from "./controls.jsx";
import { updateLine, updateNotice } from "./updateNotice.js";
import { installUpdate, useUpdateStatus } from "./updates.js";

export function AboutPart() {
  const [info, setInfo] = useState(null);
  const status = useUpdateStatus();
  // The last check asked for here: {busy, at, found, error}.
  const [check, setCheck] = useState({ busy: false, at: null, found: null, error: "" });
  const [folderError, setFolderError] = useState("");
  useEffect(() => {
    invoke("app_info").then(setInfo, () => {});
  }, []);

  const checkNow = async () => {
    setCheck((last) => ({ ...last, busy: true }));
    try {
      const found = await callReply("check_updates");
      setCheck({ busy: false, at: Date.now(), found: typeof found === "string" ? found : null, error: "" });
    } catch (error) {
      setCheck({ busy: false, at: Date.now(), found: null, error: failureText(error) || "нет ответа" });
    }
  };
  const notice = updateNotice(status);
  const line = updateLine(status, check);
  return (
    <div class="about">
      <div class="about-head">
        <div class="about-logo" aria-hidden="true">
          В
        </div>
        <div>
          <div class="about-name">Вельмо</div>
          <div class="muted" data-test="app-version">
            {info ? `Версия ${info.version}` : ""}
          </div>
        </div>
      </div>
      <Section title="Обновления">
        <Row
          label="Состояние"
          hint={
            <span class={line.error ? "error-text" : undefined} data-test="update-status">
              {line.text}
            </span>
          }
        >
          {notice?.install ? (
            <button type="button" class="button primary" data-test="update-install" onClick={() => installUpdate().catch(() => {})}>
              Установить и перезапустить
            </button>
          ) : (
            <button type="button" class="button" data-test="update-check" disabled={check.busy} onClick={checkNow}>
              {check.busy ? "Проверка…" : "Проверить обновления"}
            </button>
          )}
        </Row>
      </Section>
      <Section title="Данные">
        <Row label="Папка данных" hint="Чаты, заметки и настройки хранятся на этом компьютере" error={folderError}>
          <button
            type="button"
            class="button"
            onClick={() => invoke("open_data_dir").then(() => setFolderError(""), (e) => setFolderError(errorText(e)))}
          >
            Открыть папку
          </button>
        </Row>
      </Section>
    </div>
  );
}
