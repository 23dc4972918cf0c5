import { useState } from 'preact/hooks';
import type { Client } from '../api/types';
import { Modal } from '../components/dialog';
import { Form, TextField } from '../components/form';
import { useAction, useAsync, type ListAction } from '../components/hooks';
import { ActionNotice, RowButton } from '../components/ui';
import { deviceCalled, deviceDetails, deviceName } from '../lib/devices';
import { formatPesos } from '../lib/format';
import { api } from '../services';
import { t } from '../lib/i18n';

/** A phone in a list: its name, and the MAC with what else is known. */
export function DeviceCell({ mac, client }: { mac: string; client?: Client | null }) {
  return (
    <span class="device">
      <b class="device-name">{deviceName(mac, client)}</b>
      <span class="muted device-details">{deviceDetails(mac, client)}</span>
    </span>
  );
}

/** The unclaimed coins waiting for a phone (0 when unknown). */
export function useUnclaimedPesos(): { pesos: number; reload: () => void } {
  const box = useAsync(() => api.collections.list());
  return { pesos: box.data?.coinBox.unclaimedPesos ?? 0, reload: box.reload };
}

/** "Trust this device" and "Give these coins to…" for one phone of a list. */
export function DeviceRowActions({ mac, client, unclaimed, action, onCredited }: {
  mac: string;
  client?: Client | null;
  unclaimed: number;
  action: ListAction;
  onCredited: () => void;
}) {
  const name = deviceCalled(mac, client);
  const device = name === mac ? mac : `${name} (${mac})`;
  const trust = () =>
    action.perform(
      { title: 'Trust this device', message: t('Let {device} use the Internet free, without buying time?', { device }), confirmText: 'Trust' },
      () => api.trustedDevices.add(mac, client?.label || client?.hostname || ''),
      t('{device} is trusted: it uses the Internet free.', { device: name }),
    );
  const give = async () => {
    const done = await action.perform(
      { title: 'Give these coins', message: t('Give the unclaimed {pesos} to {device} as time?', { pesos: formatPesos(unclaimed), device }), confirmText: 'Give' },
      () => api.coinLog.creditUnclaimed(mac),
      t('The unclaimed coins are now time for {device}.', { device: name }),
    );
    if (done) onCredited();
  };
  return (
    <>
      <RowButton label="Trust this device" disabled={action.busy} onClick={trust} />
      {unclaimed > 0 && <RowButton label={t('Give {pesos} here', { pesos: formatPesos(unclaimed) })} disabled={action.busy} onClick={give} />}
    </>
  );
}

/** The owner's own name for a phone; empty goes back to the phone's own. */
export function NameDialog({ mac, client, onDone }: { mac: string; client?: Client | null; onDone: (message?: string) => void }) {
  const [label, setLabel] = useState(client?.label ?? '');
  const action = useAction();
  const submit = async () => {
    const trimmed = label.trim();
    if (await action.run(() => api.clients.setLabel(mac, trimmed))) {
      onDone(trimmed ? t('{mac} is now called {name}.', { mac, name: trimmed }) : t('{mac} goes by its own name again.', { mac }));
    }
  };
  return (
    <Modal title={t('Name {device}', { device: deviceCalled(mac, client) })} onClose={() => onDone()}>
      <p class="muted">{deviceDetails(mac, client)}</p>
      <Form onSubmit={submit} busy={action.busy} submitText="Save name" extraButtons={<button type="button" class="btn" onClick={() => onDone()}>{t('Cancel')}</button>}>
        <TextField label="Your name for this device" placeholder={client?.hostname || t("e.g. Nena's tablet")} maxLength={60} value={label} onValue={setLabel} autofocus />
      </Form>
      <ActionNotice action={action} />
    </Modal>
  );
}
