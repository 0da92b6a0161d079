// The program's version, its updates and its data folder.
import { useEffect, useState } from "preact/hooks";
import { callReply, errorText, invoke } from "../shared/api.js";
import { Row, Section } from "./controls.jsx";
import { updateNotice, updateStatusText } from "./updateNotice.js";
import { installUpdate, useUpdateStatus } from "./updates.js";

export function AboutPart() {
  const [info, setInfo] = useState(null);
  const status = useUpdateStatus();
  const [check, setCheck] = useState({ busy: false, text: "", error: "" });
  const [folderError, setFolderError] = useState("");
  useEffect(() => {
    invoke("app_info").then(setInfo, () => {});
  }, []);

  const checkNow = async () => {
    setCheck({ busy: true, text: "", error: "" });
    try {
      const found = await callReply("check_updates");
      setCheck({ busy: false, text: found ? `Найдена версия ${found}` : "У вас последняя версия", error: "" });
    } catch (error) {
      setCheck({ busy: false, text: "", error: errorText(error) });
    }
  };
  const notice = updateNotice(status);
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
        <Row label="Состояние" hint={updateStatusText(status)}>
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
        {(check.text || check.error) && (
          <div class={`settings-note ${check.error ? "error-text" : "muted"}`}>{check.error || check.text}</div>
        )}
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
