// Small building blocks every screen shares.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { t } from '../lib/i18n';
import type { Action } from './hooks';

export function Page({ title, actions, children }: { title: string; actions?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section class="page">
      <header class="page-head">
        <h1>{t(title)}</h1>
        {actions && <div class="page-actions">{actions}</div>}
      </header>
      {children}
    </section>
  );
}

export function Card({ title, children, class: cls }: { title?: ComponentChildren; children: ComponentChildren; class?: string }) {
  return (
    <div class={`card ${cls ?? ''}`}>
      {title && <h2 class="card-title">{typeof title === 'string' ? t(title) : title}</h2>}
      {children}
    </div>
  );
}

export type NoticeKind = 'error' | 'success' | 'warning' | 'info';

export function Notice({ kind, children }: { kind: NoticeKind; children: ComponentChildren }) {
  return (
    <div class={`notice notice-${kind}`} role={kind === 'error' || kind === 'warning' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

/** Shows an action's error or success text, if any, and brings it into view (in a tall dialog it may be below the fold). */
export function ActionNotice({ action }: { action: Pick<Action, 'error' | 'message'> }) {
  const ref = useRef<HTMLDivElement>(null);
  const text = action.error ?? action.message;
  useEffect(() => {
    if (text) ref.current?.scrollIntoView?.({ block: 'center' });
  }, [text]);
  if (!text) return null;
  return (
    <div ref={ref} class="notice-holder">
      <Notice kind={action.error ? 'error' : 'success'}>{t(text)}</Notice>
    </div>
  );
}

/** Loading and error states around content that needs data. */
export function Loader<T>({ state, children }: { state: { data: T | undefined; error: string | null; loading: boolean; reload: () => void }; children: (data: T) => ComponentChildren }) {
  if (state.error && state.data === undefined) {
    return (
      <Notice kind="error">
        {state.error}{' '}
        <button type="button" class="btn btn-small" onClick={state.reload}>
          {t('Try again')}
        </button>
      </Notice>
    );
  }
  if (state.data === undefined) return <p class="muted">{t('Loading…')}</p>;
  return <>{children(state.data)}</>;
}

export function Stat({ label, value, sub }: { label: string; value: ComponentChildren; sub?: ComponentChildren }) {
  return (
    <div class="stat">
      <div class="stat-label">{t(label)}</div>
      <div class="stat-value">{value}</div>
      {sub && <div class="stat-sub">{typeof sub === 'string' ? t(sub) : sub}</div>}
    </div>
  );
}

export function ProgressBar({ percent, label }: { percent: number; label?: string }) {
  const p = Math.max(0, Math.min(100, Number.isFinite(percent) ? percent : 0));
  return (
    <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(p)}>
      <div class="progress-fill" style={{ width: `${p}%` }} />
      <span class="progress-label">{label ?? `${Math.round(p)}%`}</span>
    </div>
  );
}

export function Badge({ kind, children }: { kind: 'ok' | 'warn' | 'bad' | 'muted'; children: ComponentChildren }) {
  return <span class={`badge badge-${kind}`}>{children}</span>;
}

/** Label/value pairs, for status and information panels. */
export function Facts({ items }: { items: [string, ComponentChildren][] }) {
  return (
    <dl class="facts">
      {items.map(([k, v]) => (
        <div class="fact" key={k}>
          <dt>{t(k)}</dt>
          <dd>{v === '' || v === null || v === undefined ? '—' : v}</dd>
        </div>
      ))}
    </dl>
  );
}

/** A small button in a list row; `danger` for steps that end or remove something. */
export function RowButton({ label, onClick, danger, disabled }: { label: string; onClick: () => void; danger?: boolean; disabled?: boolean }) {
  return (
    <button type="button" class={`btn btn-small ${danger ? 'btn-danger' : ''}`} disabled={disabled} onClick={onClick}>
      {t(label)}
    </button>
  );
}
