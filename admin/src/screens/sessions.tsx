import { useState } from 'preact/hooks';
import type { Client, Session, Voucher } from '../api/types';
import { Modal } from '../components/dialog';
import { Form, NumberField, parseNumber, TextField } from '../components/form';
import { useAction, useAdminEvents, useAsync, useDebounced, useListAction, useSocketStatus } from '../components/hooks';
import { DataTable, type Column } from '../components/table';
import { ActionNotice, Badge, Loader, Notice, Page, RowButton } from '../components/ui';
import { formatDateTime, formatDuration, formatMinutes, formatPesos, formatSpeed, normalizeMac } from '../lib/format';
import { deviceCalled } from '../lib/devices';
import { applySessionEvent, describeData, pauseBadge } from '../lib/sessions';
import { api } from '../services';
import { DeviceCell, DeviceRowActions, useUnclaimedPesos } from './device_actions';
import { t } from '../lib/i18n';

const columns: Column<Session>[] = [
  {
    title: 'Device',
    render: (s) => <DeviceCell mac={s.mac} client={s.client} />,
  },
  { title: 'IP', render: (s) => s.ipAddress || '—' },
  {
    title: 'Remaining',
    class: 'num',
    render: (s) => (
      <span class="remaining">
        {formatDuration(s.remainingSecs)} {pauseBadge(s) && <Badge kind="warn">{pauseBadge(s)}</Badge>}
      </span>
    ),
  },
  { title: 'Data', render: (s) => <span class="data-used">{describeData(s.dataUsedBytes, s.dataLimitBytes)}</span> },
  { title: 'Type', render: (s) => t(SESSION_TYPES[s.type] ?? s.type) },
  { title: 'Started', render: (s) => formatDateTime(s.startedAt) },
  { title: 'Speed ↓/↑', render: (s) => `${formatSpeed(s.speedDownKbps)} / ${formatSpeed(s.speedUpKbps)}` },
];

/** What bought each session, in words. */
const SESSION_TYPES: Record<string, string> = { coin: 'coin', voucher: 'voucher', free: 'free', admin: 'by you', transfer: 'moved' };

type Dialog = { kind: 'extend' | 'transfer'; session: Session } | { kind: 'voucher'; voucher: Voucher } | null;

export function SessionsScreen() {
  const state = useAsync(() => api.sessions.list());
  // Each operation answers before the feed reports it; reloading keeps the
  // list right even when the feed is down.
  const action = useListAction(state.reload);
  const live = useSocketStatus();
  const [dialog, setDialog] = useState<Dialog>(null);
  const reloadSoon = useDebounced(state.reload, 1000);
  const unclaimed = useUnclaimedPesos();

  useAdminEvents((ev) => {
    let reload = false;
    state.setData((list) => {
      if (!list) return list;
      const next = applySessionEvent(list, ev);
      reload = next.reload;
      return next.sessions;
    });
    if (reload) reloadSoon();
  });

  const closeDialog = (message?: string) => {
    setDialog(null);
    if (message) {
      action.done(message);
      state.reload();
    }
  };

  const kick = (s: Session) =>
    action.perform(
      { title: 'End session', message: t('End the session of {mac} now? The remaining time is lost.', { mac: s.mac }), confirmText: 'End session', danger: true },
      () => api.sessions.kick(s.mac),
      t('Session of {mac} ended.', { mac: s.mac }),
    );
  const toVoucher = async (s: Session) => {
    const v = await action.perform(
      {
        title: 'Convert to voucher',
        message: t('End the session of {mac} and turn its {time} into a voucher code?', { mac: s.mac, time: formatDuration(s.remainingSecs) }),
        confirmText: 'Convert',
      },
      () => api.sessions.toVoucher(s.mac),
      (v) => t('Voucher {code} created.', { code: v.code }),
    );
    if (v) setDialog({ kind: 'voucher', voucher: v });
  };
  const pauseOrResume = (s: Session) =>
    s.isPaused
      ? action.perform(null, () => api.sessions.resume(s.mac), t('Session of {mac} resumed.', { mac: s.mac }))
      : action.perform(null, () => api.sessions.pause(s.mac), t('Session of {mac} paused.', { mac: s.mac }));

  return (
    <Page title="Sessions" actions={<Badge kind={live === 'open' ? 'ok' : 'warn'}>{live === 'open' ? t('live') : t('reconnecting…')}</Badge>}>
      <ActionNotice action={action} />
      {state.error && state.data && <Notice kind="error">{state.error}</Notice>}
      <Loader state={state}>
        {(sessions) => (
          <DataTable
            columns={columns}
            rows={sessions}
            rowKey={(s) => s.mac}
            empty="No one is online."
            actions={(s) => (
              <div class="row-actions">
                <RowButton label={s.isPaused ? 'Resume' : 'Pause'} disabled={action.busy} onClick={() => pauseOrResume(s)} />
                <RowButton label="Extend" onClick={() => setDialog({ kind: 'extend', session: s })} />
                <RowButton label="To voucher" disabled={action.busy} onClick={() => toVoucher(s)} />
                <RowButton label="Move time to…" onClick={() => setDialog({ kind: 'transfer', session: s })} />
                <DeviceRowActions mac={s.mac} client={s.client} unclaimed={unclaimed.pesos} action={action} onCredited={unclaimed.reload} />
                <RowButton label="Kick" danger disabled={action.busy} onClick={() => kick(s)} />
              </div>
            )}
          />
        )}
      </Loader>
      {dialog?.kind === 'extend' && <ExtendDialog session={dialog.session} onDone={closeDialog} />}
      {dialog?.kind === 'transfer' && <TransferDialog session={dialog.session} onDone={closeDialog} />}
      {dialog?.kind === 'voucher' && <VoucherCreated voucher={dialog.voucher} onClose={() => setDialog(null)} />}
    </Page>
  );
}

function ExtendDialog({ session, onDone }: { session: Session; onDone: (message?: string) => void }) {
  // Data can be added only to a session that has a data limit; there the
  // owner may add data alone.
  const hasData = session.dataLimitBytes > 0;
  const [minutes, setMinutes] = useState(hasData ? '0' : '30');
  const [data, setData] = useState(hasData ? '100' : '0');
  const action = useAction();
  const n = parseNumber(minutes);
  const mb = parseNumber(data);
  const whole = (v: number | null) => v !== null && Number.isInteger(v) && v >= 0;
  const minutesError = n === null ? null : hasData ? (whole(n) ? null : 'Whole minutes, 0 or more') : whole(n) && n > 0 ? null : 'Whole minutes above 0';
  const dataError = mb === null || whole(mb) ? null : 'Whole MB, 0 or more';
  const valid = whole(n) && whole(mb) && (n! > 0 || (hasData && mb! > 0));
  const submit = async () => {
    if (!valid) return;
    const added = [n! > 0 ? formatMinutes(n!) : '', hasData && mb! > 0 ? `${mb} MB` : ''].filter(Boolean).join(` ${t('and')} `);
    if (await action.run(() => api.sessions.extend(session.mac, n!, hasData ? mb! : 0))) onDone(t('Added {what} to {mac}.', { what: added, mac: session.mac }));
  };
  return (
    <Modal title={t('Extend {mac}', { mac: session.mac })} onClose={() => onDone()}>
      <Form onSubmit={submit} busy={action.busy} submitText={hasData ? 'Add' : 'Add time'} extraButtons={<button type="button" class="btn" onClick={() => onDone()}>{t('Cancel')}</button>}>
        <NumberField label="Minutes to add" inputMode="numeric" value={minutes} onValue={setMinutes} error={minutesError} />
        {hasData && <NumberField label="Data to add (MB)" inputMode="numeric" value={data} onValue={setData} error={dataError} />}
      </Form>
      <ActionNotice action={action} />
    </Modal>
  );
}

/** The phones the time can move to: recently seen ones, newest first, without this one. */
function useOtherDevices(mac: string): Client[] {
  const recent = useAsync(() => api.clients.list(1, 100));
  return (recent.data?.clients ?? []).filter((c) => c.mac !== mac && !c.isBlocked);
}

function TransferDialog({ session, onDone }: { session: Session; onDone: (message?: string) => void }) {
  const [mac, setMac] = useState('');
  const [ip, setIp] = useState('');
  const action = useAction();
  const others = useOtherDevices(session.mac);
  const canonical = normalizeMac(mac);
  const chosen = others.find((c) => c.mac === canonical);
  const from = deviceCalled(session.mac, session.client);
  const submit = async () => {
    if (!canonical) return;
    const to = chosen ? deviceCalled(chosen.mac, chosen) : canonical;
    // The server keeps MACs upper case with colons; send the same form.
    if (await action.run(() => api.sessions.transfer(session.mac, canonical, ip.trim()))) onDone(t('The time of {from} moved to {to}.', { from, to }));
  };
  const pick = (c: Client) => {
    setMac(c.mac);
    setIp(c.ipAddress);
  };
  return (
    <Modal title={t('Move the time of {device}', { device: from })} onClose={() => onDone()}>
      <p class="muted">{t('The remaining {time} move to the other device.', { time: formatDuration(session.remainingSecs) })}</p>
      {others.length > 0 && (
        <div class="device-picker" role="group" aria-label={t('Devices seen lately')}>
          {others.slice(0, 8).map((c) => (
            <button type="button" key={c.mac} class={`btn btn-small ${c.mac === canonical ? 'btn-primary' : ''}`} aria-pressed={c.mac === canonical} onClick={() => pick(c)}>
              {deviceCalled(c.mac, c)}
              <small class="muted"> {c.mac}</small>
            </button>
          ))}
        </div>
      )}
      <Form onSubmit={submit} busy={action.busy} submitText="Move the time" extraButtons={<button type="button" class="btn" onClick={() => onDone()}>{t('Cancel')}</button>}>
        <TextField label="Or type the device's MAC" placeholder="AA:BB:CC:DD:EE:FF" autocapitalize="characters" value={mac} onValue={setMac} error={mac !== '' && !canonical ? 'Type six pairs of letters and digits, like AA:BB:CC:DD:EE:FF.' : null} />
        <TextField label="Its IP address" placeholder="10.0.0.23" inputMode="decimal" value={ip} onValue={setIp} />
      </Form>
      <ActionNotice action={action} />
    </Modal>
  );
}

function VoucherCreated({ voucher, onClose }: { voucher: Voucher; onClose: () => void }) {
  return (
    <Modal title="Voucher created" onClose={onClose}>
      <p>{t('Give this code to the customer:')}</p>
      <p class="voucher-code">{voucher.code}</p>
      <p class="muted">
        {formatMinutes(voucher.durationMins)} · {formatPesos(voucher.pricePesos)}
      </p>
      <div class="form-buttons">
        <button type="button" class="btn btn-primary" onClick={onClose}>
          {t('Done')}
        </button>
      </div>
    </Modal>
  );
}
