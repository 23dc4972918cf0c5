import { useState } from 'preact/hooks';
import type { NetworkApplied, NetworkConfig, NetworkStatus } from '../api/types';
import { ApiError } from '../api/client';
import { confirm } from '../components/dialog';
import { CheckboxField, Form, NumberField, parseWhole, SelectField, TextField } from '../components/form';
import { useAction, useAsync } from '../components/hooks';
import { ActionNotice, Badge, Card, Facts, Loader, Page } from '../components/ui';
import { fieldForNetworkError, type NetworkField } from '../lib/network';
import { api } from '../services';
import { ownerMessage, t } from '../lib/i18n';

/** The choices of the set-up wizard; a value set some other way stays on offer. */
const MODES: [string, string][] = [
  ['bridge', 'Separate access point (bridge)'],
  ['router', "This board's own Wi-Fi"],
];
const WAN_TYPES: [string, string][] = [
  ['dhcp', 'Automatic (DHCP)'],
  ['static', 'Fixed address (static)'],
];
function withCurrent(choices: [string, string][], current: string): [string, string][] {
  return current && !choices.some(([v]) => v === current) ? [...choices, [current, t('Keep the current: {value}', { value: current })]] : choices;
}

export function NetworkScreen() {
  const state = useAsync(() => api.network.get());
  return (
    <Page title="Network">
      <Loader state={state}>
        {(d) => (
          <>
            <StatusCard status={d.status} onRefresh={state.reload} />
            <ConfigForm initial={d.config} onApplied={state.reload} />
          </>
        )}
      </Loader>
    </Page>
  );
}

function StatusCard({ status: s, onRefresh }: { status: NetworkStatus; onRefresh: () => void }) {
  return (
    <Card title="Status">
      <Facts
        items={[
          ['Mode', t(MODES.find(([v]) => v === s.mode)?.[1] ?? s.mode)],
          ['Wi-Fi name (SSID)', s.ssid],
          ['Connected clients', s.clientCount],
          ['Distinct MACs seen', s.uniqueMacCount],
          ['LAN', <>{s.lan.interface} <Badge kind={s.lan.status === 'up' ? 'ok' : 'bad'}>{t(s.lan.status)}</Badge></>],
          ['LAN address', s.lan.ip],
          ['LAN MAC', s.lan.mac],
          ['WAN', s.wan.interface],
          ['WAN address', s.wan.ip],
          ['WAN gateway', s.wan.gateway],
          ['DNS', s.wan.dns],
        ]}
      />
      <button type="button" class="btn btn-small" onClick={onRefresh}>
        {t('Refresh')}
      </button>
    </Card>
  );
}

type Path = NetworkField | 'mode' | 'wan.type' | 'hotspot.password' | 'hotspot.channel';

function get(c: NetworkConfig, path: Path): string {
  const [section, key] = path.split('.') as [keyof NetworkConfig, string | undefined];
  const v = key ? (c[section] as unknown as Record<string, unknown>)[key] : c[section];
  return v === undefined || v === null ? '' : String(v);
}

function put(c: NetworkConfig, path: Path, value: string): NetworkConfig {
  const [section, key] = path.split('.') as [keyof NetworkConfig, string | undefined];
  if (!key) return { ...c, [section]: value };
  return { ...c, [section]: { ...(c[section] as object), [key]: value } };
}

function ConfigForm({ initial, onApplied }: { initial: NetworkConfig; onApplied: () => void }) {
  const [config, setConfig] = useState<NetworkConfig>(initial);
  const [channel, setChannel] = useState(initial.hotspot.channel ? String(initial.hotspot.channel) : '');
  const [fieldError, setFieldError] = useState<{ field: NetworkField; text: string } | null>(null);
  const action = useAction();

  const bind = (path: Path) => ({
    value: get(config, path),
    onValue: (v: string) => setConfig((c) => put(c, path, v)),
    error: fieldError?.field === path ? fieldError.text : null,
  });

  const apply = async () => {
    const ok = await confirm({
      title: 'Apply network settings',
      message: 'The machine reconfigures its interfaces now. Customers and this page may lose the connection for a while, and a wrong setting can leave the machine unreachable.',
      confirmText: 'Apply',
      danger: true,
    });
    if (!ok) return;
    setFieldError(null);
    const body: NetworkConfig = { ...config, hotspot: { ...config.hotspot, channel: parseWhole(channel) ?? 0 } };
    // A validation refusal is shown at its field as well as below the form,
    // which may be a long scroll away on a phone.
    await action.run(async () => {
      let answer: NetworkApplied;
      try {
        answer = await api.network.apply(body);
      } catch (e) {
        const field = fieldForNetworkError(e instanceof ApiError ? e.serverText : (e as Error).message);
        if (field) setFieldError({ field, text: (e as Error).message });
        throw e;
      }
      onApplied();
      return answer;
    }, (answer) => [t('Network settings applied.'), ...(answer.warnings ?? []).map(ownerMessage)].join(` ${t('Note:')} `));
  };

  return (
    <Card title="Configuration">
      <Form onSubmit={apply} busy={action.busy} submitText="Apply…">
        <SelectField label="Mode" {...bind('mode')} options={withCurrent(MODES, get(config, 'mode'))} hint="How customers' phones reach this machine, as in the set-up wizard." />
        <fieldset>
          <legend>{t('WAN (upstream)')}</legend>
          <div class="grid-2">
            <TextField label="Interface" {...bind('wan.interface')} />
            <SelectField label="Addressing" {...bind('wan.type')} options={withCurrent(WAN_TYPES, get(config, 'wan.type'))} />
            <TextField label="IP address" inputMode="url" placeholder="192.168.1.50/24" hint="a.b.c.d/nn, or a.b.c.d for a /24" {...bind('wan.ip')} />
            <TextField label="Gateway" inputMode="decimal" {...bind('wan.gateway')} />
            <TextField label="DNS server" inputMode="decimal" {...bind('wan.dns')} />
          </div>
        </fieldset>
        <fieldset>
          <legend>{t('LAN (customers)')}</legend>
          <div class="grid-2">
            <TextField label="Interface" {...bind('lan.interface')} />
            <TextField label="Gateway address" inputMode="decimal" {...bind('lan.ip')} />
            <TextField label="Netmask" inputMode="decimal" {...bind('lan.netmask')} />
            <TextField label="DHCP start" inputMode="decimal" {...bind('lan.dhcpStart')} />
            <TextField label="DHCP end" inputMode="decimal" {...bind('lan.dhcpEnd')} />
          </div>
        </fieldset>
        <fieldset>
          <legend>{t('Hotspot')}</legend>
          <div class="grid-2">
            <TextField label="Wi-Fi name (SSID)" maxLength={32} {...bind('hotspot.ssid')} />
            <TextField label="Wi-Fi password" type="password" autocomplete="new-password" {...bind('hotspot.password')} />
            <NumberField label="Channel" inputMode="numeric" value={channel} onValue={setChannel} />
          </div>
          <CheckboxField label="Hidden network" checked={config.hotspot.hidden} onValue={(v) => setConfig((c) => ({ ...c, hotspot: { ...c.hotspot, hidden: v } }))} />
        </fieldset>
      </Form>
      <ActionNotice action={action} />
    </Card>
  );
}
