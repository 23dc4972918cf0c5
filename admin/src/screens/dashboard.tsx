import { useMemo } from 'preact/hooks';
import { BarChart } from '../components/chart';
import { useAdminEvents, useAsync, useDebounced } from '../components/hooks';
import { Card, Loader, Notice, Page, Stat } from '../components/ui';
import { formatPesos } from '../lib/format';
import { dailySeries, periodStart } from '../lib/sales';
import { changesSessionCount } from '../lib/sessions';
import { getMachineZone, todayIn } from '../lib/zone';
import { Link } from '../router';
import { api } from '../services';
import { DevCoin } from './dev_coin';
import { FleetLine } from './fleet_line';
import { StorageBanner } from './storage_banner';
import { t } from '../lib/i18n';

export function DashboardScreen() {
  const state = useAsync(() => api.dashboard());
  const reloadSoon = useDebounced(state.reload, 1500);
  useAdminEvents((ev) => changesSessionCount(ev) && reloadSoon());

  return (
    <Page title="Dashboard">
      <Loader state={state}>
        {(d) => (
          <>
            <StorageBanner storage={d.storage} />
            {d.apWarning && (
              <Notice kind="warning">
                <strong>{t('Access point problem:')} </strong>
                {t(d.apWarning)}
              </Notice>
            )}
            <div class="stats">
              <Link to="/sessions" class="stat-link">
                <Stat label="Active sessions" value={d.activeSessions} />
              </Link>
              <Stat label="Today's revenue" value={formatPesos(d.todayRevenue)} />
              <Link to="/clients" class="stat-link">
                <Stat label="Total clients" value={d.totalClients} />
              </Link>
              <Link to="/coins" class="stat-link">
                <Stat
                  label="Coin box"
                  value={formatPesos(d.coinBox.pesosSinceCollection)}
                  sub={
                    d.coinBox.unclaimedPesos > 0
                      ? t('in the box since last collection · {pesos} unclaimed', { pesos: formatPesos(d.coinBox.unclaimedPesos) })
                      : t('in the box since last collection')
                  }
                />
              </Link>
            </div>
            <FleetLine fleet={d.fleet} />
            <RevenueCard rows={d.revenueChart} />
          </>
        )}
      </Loader>
      <DevCoin />
    </Page>
  );
}

function RevenueCard({ rows }: { rows: Parameters<typeof dailySeries>[0] }) {
  const points = useMemo(() => {
    const today = todayIn(getMachineZone());
    return dailySeries(rows ?? [], periodStart('week', today), today);
  }, [rows]);
  const total = points.reduce((s, p) => s + p.income, 0);
  return (
    <Card title={t('Revenue, last 8 days · {pesos}', { pesos: formatPesos(total) })}>
      <BarChart points={points} title={t('Revenue of the last 8 days')} />
      <Link to="/sales">{t('Sales report')} ›</Link>
    </Card>
  );
}
