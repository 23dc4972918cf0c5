// Controlled form fields with a label, an optional hint and an error line.

import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';
import { t } from '../lib/i18n';

interface FieldProps {
  label: string;
  hint?: ComponentChildren;
  error?: string | null;
}

function Field({ label, hint, error, id, children }: FieldProps & { id: string; children: ComponentChildren }) {
  return (
    <div class={`field ${error ? 'field-invalid' : ''}`}>
      <label for={id}>{typeof label === 'string' ? t(label) : label}</label>
      {children}
      {error && (
        <div class="field-error" role="alert">
          {t(error)}
        </div>
      )}
      {hint && !error && <div class="field-hint">{typeof hint === 'string' ? t(hint) : hint}</div>}
    </div>
  );
}

/** The input attributes the screens use; kept explicit so every field stays a plain text box. */
interface InputAttrs {
  id?: string;
  type?: 'text' | 'password';
  placeholder?: string;
  inputMode?: 'text' | 'numeric' | 'decimal' | 'url';
  autocomplete?: string;
  autocapitalize?: 'none' | 'characters';
  autofocus?: boolean;
  maxLength?: number;
  readOnly?: boolean;
  spellcheck?: boolean;
  /** Id of a <datalist> with suggestions. */
  list?: string;
}

export function TextField({ label, hint, error, value, onValue, ...attrs }: FieldProps & InputAttrs & { value: string; onValue: (v: string) => void }) {
  const auto = useId();
  const { type, list, placeholder, ...given } = attrs;
  const rest = placeholder === undefined ? given : { ...given, placeholder: t(placeholder) };
  const id = attrs.id ?? auto;
  return (
    <Field label={label} hint={hint} error={error} id={id}>
      {type === 'password' ? (
        <input type="password" {...rest} id={id} value={value} onInput={(e) => onValue(e.currentTarget.value)} />
      ) : (
        <input type="text" list={list} {...rest} id={id} value={value} onInput={(e) => onValue(e.currentTarget.value)} />
      )}
    </Field>
  );
}

/**
 * A number typed as text so that an empty box stays empty; `value` is the raw
 * text and `parseNumber` turns it into a number or null when it is blank.
 */
export function NumberField(props: FieldProps & InputAttrs & { value: string; onValue: (v: string) => void }) {
  return <TextField inputMode="decimal" {...props} />;
}

/** Whole numbers for counts, minutes, megabytes and kbit/s: the server refuses fractions. */
export function parseWhole(text: string): number | null {
  const n = parseNumber(text);
  return n === null ? null : Math.trunc(n);
}

export function parseNumber(text: string): number | null {
  const t = text.trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

export function CheckboxField({ label, hint, checked, onValue }: { label: string; hint?: ComponentChildren; checked: boolean; onValue: (v: boolean) => void }) {
  return (
    <div class="field field-check">
      <label>
        <input type="checkbox" checked={checked} onChange={(e) => onValue(e.currentTarget.checked)} /> {t(label)}
      </label>
      {hint && <div class="field-hint">{typeof hint === 'string' ? t(hint) : hint}</div>}
    </div>
  );
}

export function SelectField<V extends string>({ label, hint, error, value, options, onValue }: FieldProps & { value: V; options: [V, string][]; onValue: (v: V) => void }) {
  const id = useId();
  return (
    <Field label={label} hint={hint} error={error} id={id}>
      <select id={id} value={value} onChange={(e) => onValue(e.currentTarget.value as V)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {t(text)}
          </option>
        ))}
      </select>
    </Field>
  );
}

/** A form that never reloads the page and disables its submit button while busy. */
export function Form({ onSubmit, busy, disabled, submitText, children, extraButtons }: { onSubmit: () => void; busy?: boolean; disabled?: boolean; submitText: string; children: ComponentChildren; extraButtons?: ComponentChildren }) {
  return (
    <form
      class="form"
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy && !disabled) onSubmit();
      }}
    >
      {children}
      <div class="form-buttons">
        <button type="submit" class="btn btn-primary" disabled={busy || disabled}>
          {busy ? t('Working…') : t(submitText)}
        </button>
        {extraButtons}
      </div>
    </form>
  );
}
