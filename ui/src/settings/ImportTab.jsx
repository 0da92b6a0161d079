// The Импорт tab: what other AI tools of this user have (MCP servers, skills, commands, subagents,
// instructions), found on request and grouped by tool and kind; the picked ones are taken over,
// and the answer shows what was taken, what was left and what failed. Items that are new and can
// be taken are ticked at first.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { groupImportItems, importIds, importPickable, initialImportPicks } from "./extensions.js";

function ImportRow({ item, picked, onPick }) {
  const pickable = importPickable(item);
  return (
    <li class="import-item" data-test="import-item" data-id={item.id} data-kind={item.kind}>
      <label class="import-item-head">
        <input type="checkbox" data-test="import-pick" checked={pickable && picked} disabled={!pickable} onChange={(event) => onPick(item.id, event.currentTarget.checked)} />
        <span class="ext-def-name">{item.name}</span>
        {item.exists && <span class="badge">уже есть</span>}
      </label>
      <div class="import-item-body">
        {item.detail && <div class={`muted ext-small import-detail ${item.kind === "mcp" ? "ext-mono" : ""}`}>{item.detail}</div>}
        {item.note && <div class="muted ext-small">{item.note}</div>}
        {item.problem && <div class="error-text ext-small">{item.problem}</div>}
        {item.source && <div class="muted ext-small ext-path">{item.source}</div>}
      </div>
    </li>
  );
}

function ResultList({ title, lines, test }) {
  if (!Array.isArray(lines) || lines.length === 0) return null;
  return (
    <div class="import-result">
      <h3 class="import-result-title">{title}</h3>
      <ul data-test={test}>
        {lines.map((line, index) => (
          <li key={index}>{line}</li>
        ))}
      </ul>
    </div>
  );
}

export function ImportTab() {
  // The scan's items, or null before the first scan.
  const [items, setItems] = useState(null);
  const [picks, setPicks] = useState(() => new Set());
  const [scanning, setScanning] = useState(false);
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState("");
  const [result, setResult] = useState(null);
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);

  const scan = async () => {
    setScanning(true);
    setError("");
    try {
      const found = await invoke("import_scan");
      if (!alive.current) return;
      const list = Array.isArray(found) ? found : [];
      setItems(list);
      setPicks(initialImportPicks(list));
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
    if (alive.current) setScanning(false);
  };

  const pick = (id, on) => {
    const next = new Set(picks);
    if (on) next.add(id);
    else next.delete(id);
    setPicks(next);
  };

  const ids = importIds(items, picks);
  const apply = async () => {
    setApplying(true);
    setError("");
    setResult(null);
    try {
      const answer = await invoke("import_apply", { ids });
      if (alive.current) setResult(answer);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
    if (!alive.current) return;
    setApplying(false);
    // What was taken over now exists: the list says so and nothing is ticked twice.
    scan();
  };

  const groups = groupImportItems(items);
  const busy = scanning || applying;
  return (
    <section class="settings-section ext-import">
      <div class="ext-section-head">
        <div>
          <h2 class="settings-section-title">Импорт</h2>
          <div class="muted ext-small">
            MCP-серверы, навыки, команды, субагенты и инструкции других AI-инструментов из домашней папки. Их файлы не меняются: выбранное копируется к нам.
          </div>
        </div>
        <button
          type="button"
          class="button"
          data-test="import-scan"
          data-busy={String(scanning)}
          disabled={busy}
          onClick={() => {
            setResult(null);
            scan();
          }}
        >
          {scanning ? "Поиск…" : "Найти настройки других AI-инструментов"}
        </button>
      </div>
      {error && (
        <div class="ext-banner error" data-test="import-error">
          {error}
        </div>
      )}
      {result && (
        <div class="import-results">
          <ResultList title="Перенесено" lines={result.imported} test="import-imported" />
          <ResultList title="Пропущено" lines={result.skipped} test="import-skipped" />
          <ResultList title="Ошибки" lines={result.errors} test="import-errors" />
          {!result.imported?.length && !result.skipped?.length && !result.errors?.length && <div class="muted">Ничего не перенесено.</div>}
        </div>
      )}
      {items && items.length === 0 && <div class="settings-empty muted">В домашней папке не нашлось настроек других AI-инструментов.</div>}
      {groups.map((tool) => (
        <div class="import-tool" key={tool.agent}>
          <h3 class="import-tool-title">{tool.agent}</h3>
          {tool.kinds.map((group) => (
            <div class="import-kind" key={group.kind}>
              <div class="muted ext-small import-kind-title">{group.title}</div>
              <ul class="import-items">
                {group.items.map(({ item, index }) => (
                  <ImportRow key={index} item={item} picked={picks.has(item.id)} onPick={pick} />
                ))}
              </ul>
            </div>
          ))}
        </div>
      ))}
      {items && items.length > 0 && (
        <div class="memory-actions import-actions">
          <button type="button" class="button primary" data-test="import-apply" data-busy={String(applying)} disabled={busy || ids.length === 0} onClick={apply}>
            {applying ? "Переносится…" : `Перенести выбранное (${ids.length})`}
          </button>
        </div>
      )}
    </section>
  );
}
