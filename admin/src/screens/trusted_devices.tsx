// The owner's own devices (their phone, a camera, a sub-vendo unit): always
// online without a session, listed apart from the customers.

import { useState } from 'preact/hooks';
import type { TrustedDevice } from '../api/types';
import { Form, TextField } from '../components/form';
import { useAsync, useListAction } from '../components/hooks';
import { RemovableTable, type Column } from '../components/table';
import { ActionNotice, Card, Page } from '../components/ui';
import { api } from '../services';
import { t } from '../lib/i18n';

const columns: Column<TrustedDevice>[] = [
  { title: 'MAC address', render: (d) => <code>{d.mac}</code> },
  { title: 'Note', render: (d) => d.note || <span class="muted">{t('no note')}</span> },
];

export function TrustedDevicesScreen() {
  const state = useAsync(() => api.trustedDevices.list(), []);
  const action = useListAction(state.reload);
  const [mac, setMac] = useState('');
  const [note, setNote] = useState('');

  const add = async () => {
    const added = await action.perform(null, () => api.trustedDevices.add(mac.trim(), note.trim()), (d) => t('{mac} is trusted.', { mac: d.mac }));
    if (added) {
      setMac('');
      setNote('');
    }
  };
  const remove = (d: TrustedDevice) =>
    action.perform(
      { title: 'Remove trusted device', message: t('{mac} will need a session like any customer.', { mac: d.mac }), confirmText: 'Remove', danger: true },
      () => api.trustedDevices.remove(d.id),
      t('{mac} removed.', { mac: d.mac }),
    );

  return (
    <Page title="Trusted devices">
      <Card title="Always online">
        <p class="muted">{t('These devices always have the Internet without paying. They are not customers: they appear in no session, client or sales list.')}</p>
        <Form onSubmit={add} busy={action.busy} submitText="Add">
          <TextField label="MAC address" placeholder="AA:BB:CC:DD:EE:FF" autocapitalize="characters" spellcheck={false} value={mac} onValue={setMac} />
          <TextField label="Note" placeholder="Owner's phone" maxLength={100} value={note} onValue={setNote} />
        </Form>
        <ActionNotice action={action} />
        <RemovableTable state={state} columns={columns} rowKey={(d) => d.id} empty="No trusted devices." busy={action.busy} onRemove={remove} />
      </Card>
    </Page>
  );
}
