import { useState } from 'preact/hooks';
import type { Client } from '../api/types';
import { useAsync, useListAction } from '../components/hooks';
import { DataTable, Pager, type Column } from '../components/table';
import { ActionNotice, Badge, Loader, Page, RowButton } from '../components/ui';
import { formatBytes, formatDateTime, formatDuration, formatPesos } from '../lib/format';
import { api } from '../services';

const LIMIT = 25;

const columns: Column<Client>[] = [
  {
    title: 'Device',
    render: (c) => (
      <>
        <code>{c.mac}</code> {c.isBlocked && <Badge kind="bad">blocked</Badge>}
        {(c.hostname || c.vendor) && <div class="muted">{[c.hostname, c.vendor].filter(Boolean).join(' · ')}</div>}
      </>
    ),
  },
  { title: 'IP', render: (c) => c.ipAddress || '—' },
  { title: 'Spent', class: 'num', render: (c) => formatPesos(c.totalSpent) },
  { title: 'Time used', class: 'num', render: (c) => formatDuration(c.totalTimeSecs) },
  { title: 'Data', class: 'num', render: (c) => formatBytes(c.totalDataBytes) },
  { title: 'Last seen', render: (c) => formatDateTime(c.lastSeen) },
];

export function ClientsScreen() {
  const [page, setPage] = useState(1);
  const state = useAsync(() => api.clients.list(page, LIMIT), [page]);
  const action = useListAction(state.reload);

  const toggle = (c: Client) =>
    c.isBlocked
      ? action.perform(null, () => api.clients.unblock(c.mac), `${c.mac} unblocked.`)
      : action.perform(
          { title: 'Block device', message: `Block ${c.mac}? A running session of this device ends now.`, confirmText: 'Block', danger: true },
          () => api.clients.block(c.mac),
          `${c.mac} blocked.`,
        );

  return (
    <Page title="Clients">
      <ActionNotice action={action} />
      <Loader state={state}>
        {(d) => (
          <>
            <DataTable
              columns={columns}
              rows={d.clients}
              rowKey={(c) => c.id}
              empty="No devices yet."
              actions={(c) => <RowButton label={c.isBlocked ? 'Unblock' : 'Block'} danger={!c.isBlocked} disabled={action.busy} onClick={() => toggle(c)} />}
            />
            <Pager page={d.page} limit={d.limit} total={d.total} onPage={setPage} />
          </>
        )}
      </Loader>
    </Page>
  );
}
