import { useState } from 'preact/hooks';
import type { Client } from '../api/types';
import { Modal } from '../components/dialog';
import { Form, TextField } from '../components/form';
import { useAction, useAsync, type ListAction } from '../components/hooks';
import { ActionNotice, RowButton } from '../components/ui';
import { deviceCalled, deviceDetails, deviceName } from '../lib/devices';
import { formatPesos } from '../lib/format';
import { api } from '../services';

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
  const trust = () =>
    action.perform(
      { title: 'Trust this device', message: `Let ${name === mac ? mac : `${name} (${mac})`} use the Internet free, without buying time?`, confirmText: 'Trust' },
      () => api.trustedDevices.add(mac, client?.label || client?.hostname || ''),
      `${name} is trusted: it uses the Internet free.`,
    );
  const give = async () => {
    const done = await action.perform(
      { title: 'Give these coins', message: `Give the unclaimed ${formatPesos(unclaimed)} to ${name === mac ? mac : `${name} (${mac})`} as time?`, confirmText: 'Give' },
      () => api.coinLog.creditUnclaimed(mac),
      `The unclaimed coins are now time for ${name}.`,
    );
    if (done) onCredited();
  };
  return (
    <>
      <RowButton label="Trust this device" disabled={action.busy} onClick={trust} />
      {unclaimed > 0 && <RowButton label={`Give ${formatPesos(unclaimed)} here`} disabled={action.busy} onClick={give} />}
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
      onDone(trimmed ? `${mac} is now called ${trimmed}.` : `${mac} goes by its own name again.`);
    }
  };
  return (
    <Modal title={`Name ${deviceCalled(mac, client)}`} onClose={() => onDone()}>
      <p class="muted">{deviceDetails(mac, client)}</p>
      <Form onSubmit={submit} busy={action.busy} submitText="Save name" extraButtons={<button type="button" class="btn" onClick={() => onDone()}>Cancel</button>}>
        <TextField label="Your name for this device" placeholder={client?.hostname || "e.g. Nena's tablet"} maxLength={60} value={label} onValue={setLabel} autofocus />
      </Form>
      <ActionNotice action={action} />
    </Modal>
  );
}
