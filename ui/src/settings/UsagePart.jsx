// Tokens used by the local chats' replies: the total, per day and per model.
import { useEffect, useState } from "preact/hooks";
import { errorText, invoke } from "../shared/api.js";
import { countText, pluralForm } from "../shared/plural.js";
import { Section } from "./controls.jsx";
import { answerForms, dayBars, formatTokens, rowTokens, tokensText, tokensWord, usagePeriods } from "./usage.js";

function Total({ label, value, test }) {
  return (
    <div class="usage-total" data-test={test}>
      <div class="usage-total-value">{value}</div>
      <div class="muted">{label}</div>
    </div>
  );
}

function DayChart({ bars }) {
  const dateLabel = (key) => key.slice(8, 10) + "." + key.slice(5, 7);
  return (
    <div class="usage-chart" data-test="usage-days">
      <div class="usage-bars">
        {bars.map((bar) => (
          <div
            key={bar.key}
            class="usage-bar"
            data-test="usage-day"
            title={`${dateLabel(bar.key)}: ${tokensText(bar.tokens)}, ${countText(bar.answers, answerForms)}`}
          >
            <div class="usage-bar-fill" style={{ height: `${Math.max(bar.tokens > 0 ? 2 : 0, bar.share * 100)}%` }} />
          </div>
        ))}
      </div>
      <div class="usage-axis muted">
        <span>{bars.length > 0 ? dateLabel(bars[0].key) : ""}</span>
        <span>{bars.length > 0 ? dateLabel(bars[bars.length - 1].key) : ""}</span>
      </div>
    </div>
  );
}

function ModelTable({ models }) {
  const most = Math.max(1, ...models.map(rowTokens));
  return (
    <table class="usage-models" data-test="usage-models">
      <thead>
        <tr>
          <th>Модель</th>
          <th>Ответов</th>
          <th>Вход</th>
          <th>Выход</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {models.map((row) => (
          <tr key={row.key}>
            <td class="usage-model-name">{row.key || "—"}</td>
            <td>{row.answers}</td>
            <td>{formatTokens(row.input)}</td>
            <td>{formatTokens(row.output)}</td>
            <td class="usage-model-bar">
              <span style={{ width: `${(rowTokens(row) / most) * 100}%` }} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function UsagePart() {
  const [days, setDays] = useState(30);
  const [report, setReport] = useState(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let current = true;
    invoke("local_usage", { days }).then(
      (value) => current && (setReport(value), setError("")),
      (failure) => current && setError(errorText(failure)),
    );
    return () => {
      current = false;
    };
  }, [days]);

  const total = report?.total;
  return (
    <div class="usage">
      <div class="segmented" role="tablist" data-test="usage-period">
        {usagePeriods.map((period) => (
          <button
            key={period.days}
            type="button"
            role="tab"
            aria-selected={days === period.days}
            class={days === period.days ? "active" : ""}
            onClick={() => setDays(period.days)}
          >
            {period.label}
          </button>
        ))}
      </div>
      {error && <p class="error-text">{error}</p>}
      {report && (
        <>
          <div class="usage-totals" data-test="usage-total">
            <Total label={`${tokensWord(rowTokens(total))} всего`} value={formatTokens(rowTokens(total))} />
            <Total label="на входе" value={formatTokens(total?.input)} />
            <Total label="на выходе" value={formatTokens(total?.output)} />
            <Total label={pluralForm(total?.answers ?? 0, answerForms)} value={String(total?.answers ?? 0)} test="usage-answers" />
          </div>
          <Section title="По дням">
            <DayChart bars={dayBars(report.days, days)} />
          </Section>
          <Section title="По моделям">
            {Array.isArray(report.models) && report.models.length > 0 ? (
              <ModelTable models={report.models} />
            ) : (
              <div class="muted">За этот срок ответов не было.</div>
            )}
          </Section>
        </>
      )}
    </div>
  );
}
