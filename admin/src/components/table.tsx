// Lists of records: a table on wide screens, stacked cards on phones (each
// cell carries its column title for the narrow layout).

import type { ComponentChildren } from 'preact';
import { t } from '../lib/i18n';
import type { Async } from './hooks';
import { Loader, RowButton } from './ui';

export interface Column<T> {
  title: string;
  render: (row: T) => ComponentChildren;
  /** Extra class for the cell, e.g. "num" for right-aligned figures. */
  class?: string;
}

export function DataTable<T>({ columns, rows, rowKey, empty, actions }: { columns: Column<T>[]; rows: T[]; rowKey: (row: T) => string | number; empty: string; actions?: (row: T) => ComponentChildren }) {
  if (rows.length === 0) return <p class="muted empty">{t(empty)}</p>;
  return (
    <div class="table-wrap">
      <table class="table">
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.title} class={c.class}>
                {t(c.title)}
              </th>
            ))}
            {actions && <th class="actions-col">{t('Actions')}</th>}
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <tr key={rowKey(row)}>
              {columns.map((c) => (
                <td key={c.title} class={c.class} data-label={t(c.title)}>
                  {c.render(row)}
                </td>
              ))}
              {actions && <td class="actions-col">{actions(row)}</td>}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function Pager({ page, limit, total, onPage }: { page: number; limit: number; total: number; onPage: (p: number) => void }) {
  const pages = Math.max(1, Math.ceil(total / limit));
  if (total <= limit && page === 1) return null;
  return (
    <nav class="pager" aria-label={t('Pages')}>
      <button type="button" class="btn btn-small" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        ‹ {t('Prev')}
      </button>
      <span>{t('Page {page} of {pages} · {total} total', { page, pages, total })}</span>
      <button type="button" class="btn btn-small" disabled={page >= pages} onClick={() => onPage(page + 1)}>
        {t('Next')} ›
      </button>
    </nav>
  );
}

/** A loaded list whose rows each have a Remove button. */
export function RemovableTable<T>({ state, columns, rowKey, empty, busy, onRemove }: { state: Async<T[]>; columns: Column<T>[]; rowKey: (row: T) => string | number; empty: string; busy: boolean; onRemove: (row: T) => void }) {
  return (
    <Loader state={state}>
      {(rows) => (
        <DataTable columns={columns} rows={rows} rowKey={rowKey} empty={empty} actions={(row) => <RowButton label="Remove" danger disabled={busy} onClick={() => onRemove(row)} />} />
      )}
    </Loader>
  );
}
