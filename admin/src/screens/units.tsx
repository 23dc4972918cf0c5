// The machine's coin-slot units: each a slot of its own that customers pick
// on the portal. Adding one shows its broker login once; the password is
// kept only as the broker's hash, so a lost one means removing and adding
// the unit again.

import { useState } from 'preact/hooks';
import type { AddedUnit, CoinUnit } from '../api/types';
import { Form, TextField } from '../components/form';
import { useAction, useAsync, useListAction } from '../components/hooks';
import { DataTable, type Column } from '../components/table';
import { ActionNotice, Badge, Card, Facts, Loader, Notice, Page, RowButton } from '../components/ui';
import { saveBlob } from '../lib/download';
import { t } from '../lib/i18n';
import { api } from '../services';

function Status({ unit }: { unit: CoinUnit }) {
  if (unit.online === null) return <Badge kind="muted">{t('never connected')}</Badge>;
  return unit.online ? <Badge kind="ok">{t('online')}</Badge> : <Badge kind="bad">{t('offline')}</Badge>;
}

const columns: Column<CoinUnit>[] = [
  { title: 'Name', render: (u) => u.name },
  { title: 'Status', render: (u) => <Status unit={u} /> },
  { title: 'Login', render: (u) => <code>{u.username}</code> },
];

export function UnitsScreen() {
  const state = useAsync(() => api.units.list(), []);
  const action = useListAction(state.reload);
  const [name, setName] = useState('');
  const [added, setAdded] = useState<AddedUnit | null>(null);
  const exports = useAction();
  const downloadCa = () =>
    exports.run(async () => {
      const { blob, filename } = await api.units.caCertificate();
      saveBlob(blob, filename ?? 'quenlark-units-ca.crt');
    }, 'Download started.');

  const add = async () => {
    const unit = await action.perform(null, () => api.units.add(name.trim()), (u) => t('{name} added.', { name: u.name }));
    if (unit) {
      setAdded(unit);
      setName('');
    }
  };
  const remove = (u: CoinUnit) =>
    action.perform(
      { title: 'Remove unit', message: t('{name} will no longer be a coin slot; its coins and sales stay in the records.', { name: u.name }), confirmText: 'Remove', danger: true },
      () => api.units.remove(u.id),
      t('{name} removed.', { name: u.name }),
    );

  return (
    <Page title="Coin-slot units">
      <Card title="Add a unit">
        <p class="muted">{t("A unit is an extra coin slot (by the door, at a second counter) that sends its coins to this machine over the shop's network.")}</p>
        <Form onSubmit={add} busy={action.busy} submitText="Add">
          <TextField label="Name customers see" placeholder="Door" maxLength={40} value={name} onValue={setName} />
        </Form>
        <ActionNotice action={action} />
        {added && (
          <div class="unit-login">
            <Notice kind="warning">{t('Write these down now: the password is shown only this once.')}</Notice>
            <Facts
              items={[
                [t('Broker'), <code>{added.broker.url}</code>],
                [t('User name'), <code>{added.username}</code>],
                [t('Password'), <code>{added.password}</code>],
                [t('Coins topic'), <code>{added.topics.coins}</code>],
                [t('Status topic'), <code>{added.topics.status}</code>],
              ]}
            />
            {added.brokerError && <Notice kind="error">{t('The broker was not set up: {error}', { error: added.brokerError })}</Notice>}
          </div>
        )}
        <p class="muted">{t("Units connect over TLS only: each needs this machine's CA certificate.")}</p>
        <button type="button" class="btn" disabled={exports.busy} onClick={downloadCa}>
          {t('Download CA certificate')}
        </button>
        <ActionNotice action={exports} />
      </Card>
      <Card title="Units">
        <Loader state={state}>
          {(list) => (
            <>
              {list.units.length > 0 && !list.linked && <Notice kind="warning">{t("This machine is not connected to its broker: units' coins wait on the units.")}</Notice>}
              <DataTable
                columns={columns}
                rows={list.units}
                rowKey={(u) => u.id}
                empty="No units: the machine's own coin slot is the only one."
                actions={(u) => <RowButton label="Remove" danger disabled={action.busy} onClick={() => remove(u)} />}
              />
            </>
          )}
        </Loader>
      </Card>
    </Page>
  );
}
