// The preferences a person sets by hand, the quick window's shortcut and the launch at login.
import { useEffect, useRef, useState } from "preact/hooks";
import { agentModes } from "../chat/agent.js";
import { errorText, invoke } from "../shared/api.js";
import { useEvent } from "../shared/hooks.js";
import { modelKey, useModels } from "../shared/models.js";
import { loadPrefs, usePrefs } from "../shared/prefs.js";
import { applyTheme } from "../shared/theme.js";
import { computerReady, computerStatusText, watchComputerStatus } from "./computerStatus.js";
import { Row, Section, Select, Switch } from "./controls.jsx";
import { GroupsEditor } from "./GroupsEditor.jsx";
import { KeybindingsEditor } from "./KeybindingsEditor.jsx";
import { usePrefSaving } from "./prefSaving.js";

const themes = [
  { value: "system", label: "Как в системе" },
  { value: "light", label: "Светлая" },
  { value: "dark", label: "Тёмная" },
];
const zooms = [0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6];
const codeSizes = [11, 12, 13, 14, 15, 16, 17, 18, 19, 20];
const sidebarViews = [
  { value: "projects", label: "По проектам" },
  { value: "time", label: "По времени" },
  { value: "groups", label: "По группам" },
];
const interactions = [
  { value: "queue", label: "Ставить в очередь" },
  { value: "steer", label: "Направлять текущий ответ" },
];
const archiveDays = [
  { value: "0", label: "Никогда" },
  { value: "3", label: "Через 3 дня" },
  { value: "7", label: "Через неделю" },
  { value: "14", label: "Через 2 недели" },
  { value: "30", label: "Через месяц" },
];

// The models of the picker, with the stored one kept even when it is no longer offered.
function modelOptions({ groups, loaded }, current, emptyLabel) {
  let known = current === "";
  const options = [{ value: "", label: emptyLabel }];
  for (const group of groups) {
    options.push({
      group: group.name,
      options: group.models.map((model) => {
        const value = modelKey(group.providerId, model.id);
        if (value === current) known = true;
        return { value, label: model.name || model.id };
      }),
    });
  }
  if (!known) options.splice(1, 0, { value: current, label: loaded ? `${current} (недоступна)` : current });
  return options;
}

function zoomOptions(current) {
  const values = zooms.includes(current) ? zooms : [...zooms, current].sort((a, b) => a - b);
  return values.map((value) => ({ value: String(value), label: `${Math.round(value * 100)}%` }));
}

// The global shortcut and the launch at login belong to the system, not to settings_set.
function SystemSection() {
  const [info, setInfo] = useState(null);
  const [errors, setErrors] = useState({});
  const refresh = () => invoke("app_info").then(setInfo, () => {});
  useEffect(() => {
    refresh();
  }, []);
  const change = (key, command, enabled) => {
    setErrors((current) => ({ ...current, [key]: "" }));
    setInfo((current) => current && { ...current, [key]: enabled });
    invoke(command, { enabled })
      .catch((error) => setErrors((current) => ({ ...current, [key]: errorText(error) })))
      .finally(refresh);
  };
  return (
    <Section title="Система">
      <Row
        label="Быстрый вопрос"
        hint={info ? `Окно для вопроса по сочетанию ${info.shortcutLabel} из любой программы` : ""}
        error={errors.shortcut}
      >
        <Switch
          test="pref-shortcut"
          label="Быстрый вопрос"
          checked={!!info?.shortcut}
          disabled={!info}
          onChange={(enabled) => change("shortcut", "set_shortcut", enabled)}
        />
      </Row>
      <Row label="Запускать при входе в систему" error={errors.autostart}>
        <Switch
          test="pref-autostart"
          label="Запускать при входе в систему"
          checked={!!info?.autostart}
          disabled={!info}
          onChange={(enabled) => change("autostart", "set_autostart", enabled)}
        />
      </Row>
    </Section>
  );
}

// Under the computer-use switch while it is on: whether the screen, the mouse and the keyboard
// can be used here, read again when the window takes the focus and every 2.5 s while something
// is missing. Nothing is asked of the system: on X11 there is nothing to grant.
function ComputerStatus() {
  const [outcome, setOutcome] = useState(null);
  const watch = useRef(null);
  useEffect(() => {
    watch.current = watchComputerStatus(() => invoke("computer_status"), setOutcome);
    const recheck = () => watch.current.recheck();
    window.addEventListener("focus", recheck);
    return () => {
      window.removeEventListener("focus", recheck);
      watch.current.stop();
    };
  }, []);
  const status = outcome?.status;
  const ready = computerReady(status);
  const text = !outcome ? "Проверка…" : outcome.error !== undefined ? errorText(outcome.error) : computerStatusText(status);
  return (
    <Row label="Экран, мышь и клавиатура">
      <div class="computer-status">
        <span
          class={ready ? "success-text" : outcome ? "error-text" : "muted"}
          data-test="computer-status"
          data-supported={status && typeof status === "object" ? String(status.supported === true) : undefined}
        >
          {text}
        </span>
        <button type="button" class="button" data-test="computer-recheck" onClick={() => watch.current?.recheck()}>
          Проверить снова
        </button>
      </div>
    </Row>
  );
}

export function GeneralPart() {
  const prefs = usePrefs();
  const models = useModels();
  const { errors, save, refusals } = usePrefSaving();
  useEvent("settings:changed", () => loadPrefs().catch(() => {}));
  useEffect(() => {
    if (!prefs) loadPrefs().catch(() => {});
  }, []);
  if (!prefs) return <div class="muted">Загрузка…</div>;

  const flag = (key, label, hint) => (
    <Row label={label} hint={hint} error={errors[key]}>
      <Switch test={`pref-${key}`} label={label} checked={prefs[key]} onChange={(value) => save(key, { [key]: value })} />
    </Row>
  );
  const choice = (key, label, options, hint, parse = (value) => value) => (
    <Row label={label} hint={hint} error={errors[key]}>
      <Select
        test={`pref-${key}`}
        label={label}
        value={String(prefs[key])}
        options={options}
        onChange={(value) => save(key, { [key]: parse(value) })}
      />
    </Row>
  );
  const toggles = prefs.toggles ?? {};
  const toggle = (member, value) => save(`toggles.${member}`, { toggles: { [member]: value } });

  return (
    <div class="general">
      <Section title="Внешний вид">
        <Row label="Тема" error={errors.theme}>
          <Select
            test="pref-theme"
            label="Тема"
            value={prefs.theme}
            options={themes}
            onChange={async (theme) => {
              applyTheme(theme);
              if (!(await save("theme", { theme }))) applyTheme(prefs.theme);
            }}
          />
        </Row>
        {choice("zoom", "Масштаб", zoomOptions(prefs.zoom), "Размер всего окна", Number)}
        {flag("sidebar", "Боковая панель", "Список чатов слева")}
        {choice("sidebarView", "Список чатов", sidebarViews, "Как сгруппированы чаты в боковой панели")}
        {choice(
          "codeFontSize",
          "Размер шрифта кода",
          codeSizes.map((size) => ({ value: String(size), label: `${size} px` })),
          "",
          Number,
        )}
        {flag("codeWrap", "Переносить длинные строки кода")}
        {flag("codeLineNumbers", "Номера строк в коде")}
      </Section>

      <Section title="Чат">
        {choice("model", "Модель по умолчанию", modelOptions(models, prefs.model, "Не выбрана"), "Для новых чатов и быстрого вопроса")}
        <div data-test="pref-toggles">
          <Row label="Рассуждения" hint="Модель думает перед ответом, где умеет" error={errors["toggles.thinking"]}>
            <Switch
              test="pref-toggles-thinking"
              label="Рассуждения"
              checked={toggles.thinking}
              onChange={(value) => toggle("thinking", value)}
            />
          </Row>
          <Row label="Поиск в интернете" error={errors["toggles.webSearch"]}>
            <Switch
              test="pref-toggles-webSearch"
              label="Поиск в интернете"
              checked={toggles.webSearch}
              onChange={(value) => toggle("webSearch", value)}
            />
          </Row>
          <Row label="Режим агента" hint="Что агент делает без вашего подтверждения" error={errors["toggles.mode"]}>
            <Select
              test="pref-toggles-mode"
              label="Режим агента"
              value={toggles.mode}
              options={agentModes}
              onChange={(value) => toggle("mode", value)}
            />
          </Row>
        </div>
        {flag("showReasoning", "Показывать рассуждения", "Ход мысли модели над ответом")}
        {flag("groupExplore", "Сворачивать обзор файлов", "Чтение и поиск агента одной строкой")}
        {flag("groupCommands", "Сворачивать команды", "Команды агента одной строкой")}
        {choice("interaction", "Сообщение во время ответа", interactions)}
        {flag("memory", "Память", "Заметки о вас попадают в запросы к модели")}
      </Section>

      <Section title="Агент">
        {choice(
          "subagentModel",
          "Модель помощников",
          modelOptions(models, prefs.subagentModel, "Как у чата"),
          "Для задач, которые агент поручает помощникам",
        )}
        {flag("computerUse", "Управление компьютером", "Агент может видеть экран и нажимать")}
        {prefs.computerUse && <ComputerStatus />}
        {flag("keepAwake", "Не давать компьютеру уснуть", "Пока агент работает")}
      </Section>

      <Section title="Уведомления">
        {flag("notifications", "Уведомления", "Когда ответ готов, а окно не в фокусе")}
        {flag("notificationSound", "Звук уведомлений")}
      </Section>

      <Section title="Чаты">
        {choice("autoArchiveDays", "Архивировать старые чаты", archiveDays, "Чаты без новых сообщений", Number)}
        <Row label="Группы" wide>
          <GroupsEditor groups={prefs.groups} save={save} error={errors.groups} refusals={refusals} />
        </Row>
      </Section>

      <SystemSection />

      <Section title="Сочетания клавиш">
        <KeybindingsEditor keybindings={prefs.keybindings} save={save} error={errors.keybindings} refusals={refusals} />
      </Section>
    </div>
  );
}
