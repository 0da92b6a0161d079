// The settings: a side navigation and one part at a time ("/settings/<part>", with an item that
// the part opens at once: "/settings/providers/<id>", "/settings/extensions/<tab>"). Escape closes them unless something inside
// (a menu, a field that records keys) took it first.
import { useEffect } from "preact/hooks";
import { navigate } from "../shared/router.js";
import { AboutPart } from "./AboutPart.jsx";
import { AccountPart } from "./AccountPart.jsx";
import { ExtensionsPart } from "./ExtensionsPart.jsx";
import { GeneralPart } from "./GeneralPart.jsx";
import { MemoryPart } from "./MemoryPart.jsx";
import { ProvidersPart } from "./ProvidersPart.jsx";
import { UsagePart } from "./UsagePart.jsx";
import "./settings.css";

const parts = [
  { part: "providers", label: "Провайдеры", Part: ProvidersPart },
  { part: "general", label: "Основные", Part: GeneralPart },
  { part: "memory", label: "Память", Part: MemoryPart },
  { part: "extensions", label: "Расширения", Part: ExtensionsPart },
  { part: "usage", label: "Статистика", Part: UsagePart },
  { part: "account", label: "Аккаунт", Part: AccountPart },
  { part: "about", label: "О программе", Part: AboutPart },
];

export function Settings({ part, item = null }) {
  const current = parts.find((item) => item.part === part) ?? parts[0];
  const { Part } = current;
  useEffect(() => {
    const close = (event) => {
      if (event.key === "Escape" && !event.defaultPrevented && !event.isComposing) {
        event.preventDefault();
        navigate("/");
      }
    };
    window.addEventListener("keydown", close);
    return () => window.removeEventListener("keydown", close);
  }, []);
  return (
    <section class="settings">
      <nav class="settings-nav" aria-label="Разделы настроек">
        <div class="settings-nav-title">Настройки</div>
        {parts.map((item) => (
          <button
            key={item.part}
            type="button"
            class={`settings-nav-item ${item === current ? "active" : ""}`}
            data-test="settings-nav"
            data-part={item.part}
            aria-current={item === current ? "page" : undefined}
            onClick={() => navigate(`/settings/${item.part}`, { replace: true })}
          >
            {item.label}
          </button>
        ))}
      </nav>
      <div class="settings-body">
        <div class="settings-page" key={current.part}>
          <div class="settings-page-head">
            <h1>{current.label}</h1>
            <button type="button" class="button ghost" title="Закрыть настройки (Esc)" onClick={() => navigate("/")}>
              Закрыть
            </button>
          </div>
          <Part item={item} />
        </div>
      </div>
    </section>
  );
}
