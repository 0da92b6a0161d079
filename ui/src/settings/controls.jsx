// The small building blocks of the settings pages.
import { useState } from "preact/hooks";
import "./controls.css";

export function Section({ title, children }) {
  return (
    <section class="settings-section">
      {title && <h2 class="settings-section-title">{title}</h2>}
      <div class="settings-card">{children}</div>
    </section>
  );
}

// One setting: its label and description on the left, its control on the right, its error below.
export function Row({ label, hint, error, children, wide = false }) {
  return (
    <div class={`settings-row ${wide ? "wide" : ""}`}>
      <div class="settings-row-text">
        <div class="settings-row-label">{label}</div>
        {hint && <div class="settings-row-hint">{hint}</div>}
      </div>
      <div class="settings-row-control">{children}</div>
      {error && <div class="settings-row-error error-text">{error}</div>}
    </div>
  );
}

export function Switch({ checked, onChange, disabled = false, test, label }) {
  return (
    <label class="switch">
      <input
        type="checkbox"
        role="switch"
        data-test={test}
        aria-label={label}
        checked={!!checked}
        disabled={disabled}
        onChange={(event) => onChange(event.currentTarget.checked)}
      />
      <span class="switch-track" aria-hidden="true" />
    </label>
  );
}

// options: [{value, label}] or [{group, options: [...]}].
export function Select({ value, options, onChange, test, disabled = false, label }) {
  const option = (item) => (
    <option key={item.value} value={item.value}>
      {item.label}
    </option>
  );
  return (
    <select
      class="field select"
      data-test={test}
      aria-label={label}
      value={value}
      disabled={disabled}
      onChange={(event) => onChange(event.currentTarget.value)}
    >
      {options.map((item) =>
        item.options ? (
          <optgroup key={item.group} label={item.group}>
            {item.options.map(option)}
          </optgroup>
        ) : (
          option(item)
        ),
      )}
    </select>
  );
}

// A button that asks once more in place (the pages have no dialogs of their own). `details`: what
// the question is about, shown above its buttons (the commands a trust lets run, say).
export function ConfirmButton({ label, question, details = null, confirmLabel = "Удалить", onConfirm, test, class: extra = "" }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button type="button" class={`button ghost danger ${extra}`} data-test={test} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <span class={`confirm ${details ? "with-details" : ""}`}>
      <span class="muted">{question}</span>
      {details && <div class="confirm-details">{details}</div>}
      <button
        type="button"
        class="button danger"
        data-test={test && `${test}-confirm`}
        onClick={() => {
          setAsking(false);
          onConfirm();
        }}
      >
        {confirmLabel}
      </button>
      <button type="button" class="button ghost" onClick={() => setAsking(false)}>
        Отмена
      </button>
    </span>
  );
}
