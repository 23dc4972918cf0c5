import { useEffect, useState } from 'preact/hooks';
import { useAction, useAsync } from '../components/hooks';
import { CheckboxField, Form, NumberField, parseWhole, SelectField, TextField } from '../components/form';
import { ActionNotice, Card, Loader } from '../components/ui';
import type { FleetAction, FleetMachine, FleetReply, FleetSettings } from '../api/types';
import { api } from '../services';
import { ownerMessage, t } from '../lib/i18n';

// The link to the fleet's broker. Secrets are never shown: an empty box
// keeps the stored one.
export function FleetSettingsCard({ onSaved }: { onSaved: () => void }) {
  const state = useAsync(() => api.fleet.settings());
  return (
    <Card title="Fleet link">
      <Loader state={state}>{(d) => <SettingsForm settings={d.settings} onSaved={() => { state.reload(); onSaved(); }} />}</Loader>
    </Card>
  );
}

function SettingsForm({ settings, onSaved }: { settings: FleetSettings; onSaved: () => void }) {
  const [s, setS] = useState(settings);
  const [password, setPassword] = useState('');
  const [key, setKey] = useState('');
  const [keepAlive, setKeepAlive] = useState(String(settings.keepAliveSecs));
  const action = useAction();
  const set = <K extends keyof FleetSettings>(k: K) => (v: FleetSettings[K]) => setS({ ...s, [k]: v });
  const save = () =>
    action.run(async () => {
      const secs = parseWhole(keepAlive);
      await api.fleet.save({
        broker: s.broker, caFile: s.caFile, insecure: s.insecure, username: s.username, prefix: s.prefix,
        machineId: s.machineId, alerts: s.alerts, ...(secs === null ? {} : { keepAliveSecs: secs }),
        ...(password ? { password } : {}), ...(key ? { key } : {}),
      });
      onSaved();
    }, t('Fleet link saved.'));
  return (
    <Form onSubmit={save} busy={action.busy} submitText="Save fleet link">
      <TextField label="Broker" hint="mqtts://host:8883 (empty: off)" value={s.broker} onValue={set('broker')} />
      <TextField label="CA file" hint="the CA of the broker's certificate, on this machine" value={s.caFile} onValue={set('caFile')} />
      <CheckboxField label="Allow plain mqtt:// to another machine (insecure)" checked={s.insecure} onValue={set('insecure')} />
      <TextField label="User name" value={s.username} onValue={set('username')} />
      <TextField label="Password" type="password" autocomplete="new-password" hint={settings.passwordSet ? 'stored; type to replace' : undefined} value={password} onValue={setPassword} />
      <TextField label="Topic prefix" value={s.prefix} onValue={set('prefix')} />
      <TextField label="Machine id" value={s.machineId} onValue={set('machineId')} />
      <NumberField label="Keep-alive (seconds)" value={keepAlive} onValue={setKeepAlive} />
      <TextField label="Fleet key" type="password" autocomplete="new-password" hint={settings.keySet ? 'stored; type to replace' : 'the same on every machine; signs commands'} value={key} onValue={setKey} />
      <TextField label="Alerts" hint="event types, comma-separated: storage_full, restart_after_crash, unclaimed_coin; machine_offline, machine_online for the other machines" value={s.alerts} onValue={set('alerts')} />
      <ActionNotice action={action} />
    </Form>
  );
}

const ACTIONS: [FleetAction, string][] = [
  ['vouchers', 'Make vouchers'],
  ['extend', 'Extend a session'],
  ['end', 'End a session'],
  ['check_update', 'Check for an update'],
  ['reboot', 'Restart the machine'],
];

// A command to another machine, signed by this one with the fleet key; its
// answer shows here once the broker brings it.
export function FleetCommandCard({ machines, replies }: { machines: FleetMachine[]; replies: FleetReply[] }) {
  const [target, setTarget] = useState(machines[0]?.id ?? '');
  const [what, setWhat] = useState<FleetAction>('vouchers');
  const [mac, setMac] = useState('');
  const [minutes, setMinutes] = useState('60');
  const [count, setCount] = useState('5');
  const [sent, setSent] = useState<string | null>(null);
  const action = useAction();
  useEffect(() => {
    if (!machines.some((m) => m.id === target) && machines[0]) setTarget(machines[0].id);
  }, [machines, target]);
  const args = (): Record<string, unknown> => {
    if (what === 'vouchers') return { count: parseWhole(count) ?? 0, durationMins: parseWhole(minutes) ?? 0 };
    if (what === 'extend') return { mac, minutes: parseWhole(minutes) ?? 0 };
    if (what === 'end') return { mac };
    return {};
  };
  const send = () =>
    action.run(async () => setSent((await api.fleet.command(target, what, args())).id), t('Command sent.'));
  const reply = replies.find((r) => r.id === sent);
  return (
    <Card title="Send a command">
      <Form onSubmit={send} busy={action.busy} submitText="Send">
        <SelectField label="Machine" value={target} options={machines.map((m) => [m.id, m.state?.name || m.id])} onValue={setTarget} />
        <SelectField label="Command" value={what} options={ACTIONS} onValue={setWhat} />
        {(what === 'extend' || what === 'end') && <TextField label="Phone (MAC)" value={mac} onValue={setMac} />}
        {what === 'vouchers' && <NumberField label="How many" value={count} onValue={setCount} />}
        {(what === 'vouchers' || what === 'extend') && <NumberField label="Minutes" value={minutes} onValue={setMinutes} />}
        <ActionNotice action={action} />
      </Form>
      {reply && <ReplyText reply={reply} />}
    </Card>
  );
}

function ReplyText({ reply }: { reply: FleetReply }) {
  if (!reply.ok) {
    const why = reply.error ? ownerMessage(reply.error) : t('It answered with status {status}.', { status: reply.status ?? '' });
    return <p class="fleet-reply">{t('Refused by {machine}: {why}', { machine: reply.machine, why })}</p>;
  }
  const vouchers = (reply.body as { vouchers?: { code: string }[] } | undefined)?.vouchers;
  return (
    <div class="fleet-reply">
      <p>{t('Done on {machine}.', { machine: reply.machine })}</p>
      {vouchers && (
        <ul class="fleet-codes">
          {vouchers.map((v) => (
            <li key={v.code}>
              <code>{v.code}</code>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
