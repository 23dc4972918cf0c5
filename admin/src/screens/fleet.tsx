import { useEffect } from 'preact/hooks';
import { useAsync } from '../components/hooks';
import { Badge, Card, Facts, Loader, Notice, Page, Stat } from '../components/ui';
import type { FleetEvent, FleetMachine } from '../api/types';
import { formatDateTime, formatPesos } from '../lib/format';
import { api } from '../services';
import { FleetCommandCard, FleetSettingsCard } from './fleet_forms';
import { t } from '../lib/i18n';

// How often the screen asks this machine what it heard of the fleet.
const REFRESH_MS = 3000;

const EVENT_NAMES: Record<string, string> = {
  sale: 'Sale',
  unclaimed_coin: 'Unclaimed coin',
  collection: 'Coin box collected',
  storage_full: 'Memory card full',
  storage_recovered: 'Memory card writable again',
  restart_after_crash: 'Restarted after a crash or power cut',
  update_installed: 'Update installed',
};

function describe(event: FleetEvent): string {
  const name = t(EVENT_NAMES[event.type] ?? event.type);
  const pesos = typeof event.data.pesos === 'number' ? ` ${formatPesos(event.data.pesos)}` : '';
  const kind = event.type === 'sale' && typeof event.data.kind === 'string' ? ` (${t(event.data.kind)})` : '';
  return `${name}${pesos}${kind} · ${formatDateTime(event.time)}`;
}

// Every machine on the fleet's prefix, as this machine hears it from the
// broker: works the same from any machine of the fleet.
export function FleetScreen() {
  const state = useAsync(() => api.fleet.machines());
  useEffect(() => {
    const timer = setInterval(state.reload, REFRESH_MS);
    return () => clearInterval(timer);
  }, [state.reload]);

  return (
    <Page title="Fleet">
      <Loader state={state}>
        {(fleet) =>
          fleet.machines.length === 0 ? (
            <Notice kind="info">{t('No machines heard yet. Set the fleet link below on each machine; they appear here once linked.')}</Notice>
          ) : (
            <>
              <div class="stats">
                <Stat label="Machines online" value={t('{n} of {all}', { n: fleet.totals.online, all: fleet.totals.machines })} />
                <Stat label="Today's sales" value={formatPesos(fleet.totals.todaySalesPesos)} sub="all machines" />
                <Stat label="Coin boxes" value={formatPesos(fleet.totals.coinBoxPesos)} sub="since last collections" />
                <Stat label="Sessions" value={fleet.totals.sessions} sub="running now" />
              </div>
              {fleet.machines.map((m) => (
                <MachineCard machine={m} key={m.id} />
              ))}
              <FleetCommandCard machines={fleet.machines} replies={fleet.replies} />
            </>
          )
        }
      </Loader>
      <FleetSettingsCard onSaved={state.reload} />
    </Page>
  );
}

function MachineCard({ machine: m }: { machine: FleetMachine }) {
  const s = m.state;
  const status =
    m.online === true ? <Badge kind="ok">{t('Online')}</Badge> : m.online === false ? <Badge kind="bad">{t('Offline')}</Badge> : <Badge kind="muted">{t('Unknown')}</Badge>;
  return (
    <Card
      class="fleet-machine"
      title={
        <>
          {s?.name || m.id} {status}
        </>
      }
    >
      <Facts
        items={[
          ['Status', m.since ? t(m.online ? 'Online since {time}' : 'Offline since {time}', { time: formatDateTime(m.since) }) : ''],
          ["Today's sales", s ? formatPesos(s.todaySalesPesos) : ''],
          ['Coin box', s?.coinBox ? formatPesos(s.coinBox.pesosSinceCollection) : ''],
          ['Sessions', s ? String(s.sessions) : ''],
          ['Memory card', s?.storage ? (s.storage.state === 'ok' ? 'OK' : t(s.storage.message || s.storage.state)) : ''],
          ['Version', s?.version ?? ''],
          ['Last event', m.lastEvent ? describe(m.lastEvent) : ''],
        ]}
      />
      {m.events.length > 1 && (
        <details>
          <summary>{t('Last events')}</summary>
          <ul class="fleet-events">
            {m.events.map((e) => (
              <li key={e.id}>{describe(e)}</li>
            ))}
          </ul>
        </details>
      )}
    </Card>
  );
}
