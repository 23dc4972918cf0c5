import { useState } from 'preact/hooks';
import type { Client } from '../api/types';
import { useAsync, useListAction } from '../components/hooks';
import { DataTable, Pager, type Column } from '../components/table';
import { ActionNotice, Badge, Loader, Page, RowButton } from '../components/ui';
import { deviceCalled } from '../lib/devices';
import { formatBytes, formatDateTime, formatDuration, formatPesos } from '../lib/format';
import { api } from '../services';
import { DeviceCell, DeviceRowActions, NameDialog, useUnclaimedPesos } from './device_actions';
import { t } from '../lib/i18n';

const LIMIT = 25;

const columns: Column<Client>[] = [
  {
    title: 'Device',
    render: (c) => (
      <>
        <DeviceCell mac={c.mac} client={c} /> {c.isBlocked && <Badge kind="bad">{t('blocked')}</Badge>}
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
  const unclaimed = useUnclaimedPesos();
  const [naming, setNaming] = useState<Client | null>(null);

  const toggle = (c: Client) =>
    c.isBlocked
      ? action.perform(null, () => api.clients.unblock(c.mac), t('{device} unblocked.', { device: deviceCalled(c.mac, c) }))
      : action.perform(
          { title: 'Block device', message: t('Block {device}? A running session of this device ends now.', { device: deviceCalled(c.mac, c) }), confirmText: 'Block', danger: true },
          () => api.clients.block(c.mac),
          t('{device} blocked.', { device: deviceCalled(c.mac, c) }),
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
              actions={(c) => (
                <div class="row-actions">
                  <RowButton label="Name" onClick={() => setNaming(c)} />
                  <DeviceRowActions mac={c.mac} client={c} unclaimed={unclaimed.pesos} action={action} onCredited={unclaimed.reload} />
                  <RowButton label={c.isBlocked ? 'Unblock' : 'Block'} danger={!c.isBlocked} disabled={action.busy} onClick={() => toggle(c)} />
                </div>
              )}
            />
            <Pager page={d.page} limit={d.limit} total={d.total} onPage={setPage} />
          </>
        )}
      </Loader>
      {naming && (
        <NameDialog
          mac={naming.mac}
          client={naming}
          onDone={(message) => {
            setNaming(null);
            if (message) {
              action.done(message);
              state.reload();
            }
          }}
        />
      )}
    </Page>
  );
}
