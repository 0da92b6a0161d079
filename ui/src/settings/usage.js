// The usage statistics as the settings draw them: one bar per UTC day of the period (days
// without replies included), short token counts and the words that go with the counts.
import { pluralForm } from "../shared/plural.js";

export const answerForms = ["ответ", "ответа", "ответов"];
const tokenForms = ["токен", "токена", "токенов"];

export const usagePeriods = [
  { days: 7, label: "7 дней" },
  { days: 30, label: "30 дней" },
  { days: 90, label: "90 дней" },
  { days: 365, label: "Всё время" },
];

const dayMs = 86400000;

function utcDate(ms) {
  return new Date(ms).toISOString().slice(0, 10);
}

export function rowTokens(row) {
  return (row?.input ?? 0) + (row?.output ?? 0);
}

// The bars from the report's days ("YYYY-MM-DD", only days with replies) up to today: the whole
// period for a short one, from the first day with replies for a long one (at least 7 bars). The
// period counts back from this moment, so its first day may be one more date, drawn when it had
// replies.
export function dayBars(days, period, nowMs = Date.now()) {
  const byDay = new Map((days ?? []).map((row) => [row.key, row]));
  const today = Date.parse(`${utcDate(nowMs)}T00:00:00Z`);
  const known = [...byDay.keys()].sort()[0];
  const since = known ? Date.parse(`${known}T00:00:00Z`) : today;
  let first = Math.min(today - (period - 1) * dayMs, since);
  if (period > 90) first = Math.max(first, Math.min(since, today - 6 * dayMs));
  const bars = [];
  for (let at = first; at <= today; at += dayMs) {
    const key = utcDate(at);
    const row = byDay.get(key);
    bars.push({ key, tokens: rowTokens(row), answers: row?.answers ?? 0 });
  }
  const most = Math.max(1, ...bars.map((bar) => bar.tokens));
  for (const bar of bars) bar.share = bar.tokens / most;
  return bars;
}

// 950, "12,3 тыс.", "4,5 млн".
export function formatTokens(count) {
  const n = Number(count) || 0;
  const short = (value) => value.toFixed(1).replace(/\.0$/, "").replace(".", ",");
  if (n >= 1e9) return `${short(n / 1e9)} млрд`;
  if (n >= 1e6) return `${short(n / 1e6)} млн`;
  if (n >= 1e4) return `${short(n / 1e3)} тыс.`;
  return String(Math.round(n));
}

// The word after a token count as formatTokens writes it: after "тыс.", "млн" and "млрд" always
// "токенов".
export function tokensWord(count) {
  const n = Number(count) || 0;
  return n >= 1e4 ? tokenForms[2] : pluralForm(Math.round(n), tokenForms);
}

// "1 токен", "12,3 тыс. токенов".
export function tokensText(count) {
  return `${formatTokens(count)} ${tokensWord(count)}`;
}
