import { useMemo, useState } from 'preact/hooks';
import type { SalesDaily } from '../api/types';
import { BarChart } from '../components/chart';
import { useAsync } from '../components/hooks';
import { DataTable, Pager, type Column } from '../components/table';
import { Card, Loader, Page, Stat } from '../components/ui';
import { formatDataMb, formatPesos } from '../lib/format';
import { chartsMonths, isPeriod, PERIODS, reportSeries, type Period } from '../lib/sales';
import { getMachineZone, todayIn } from '../lib/zone';
import { navigate } from '../router';
import { t } from '../lib/i18n';
import { api } from '../services';

const LABELS: Record<Period, string> = {
  today: 'Today',
  'this-week': 'This week',
  'this-month': 'This month',
  'this-year': 'This year',
  week: 'Last 7 days',
  month: 'Last 30 days',
  year: 'Last 12 months',
};
// Days a page of the table shows: two weeks keep a phone's page short.
const DAYS_PER_PAGE = 14;

const columns: Column<SalesDaily>[] = [
  { title: 'Date', render: (d) => d.date },
  { title: 'Coins', class: 'num', render: (d) => formatPesos(d.coinTotal) },
  { title: 'Vouchers', class: 'num', render: (d) => formatPesos(d.voucherTotal) },
  { title: 'Income', class: 'num', render: (d) => <strong>{formatPesos(d.totalIncome)}</strong> },
  { title: 'Data', class: 'num', render: (d) => formatDataMb(d.totalDataMb) },
  { title: 'Sessions', class: 'num', render: (d) => d.totalSessions },
];

export function SalesScreen({ params }: { params: URLSearchParams }) {
  const p = params.get('period') ?? 'week';
  const period: Period = isPeriod(p) ? p : 'week';
  const state = useAsync(() => api.sales(period), [period]);
  const [page, setPage] = useState(1);
  const points = useMemo(() => (state.data ? reportSeries(period, state.data.startDate, state.data.data, todayIn(getMachineZone())) : []), [state.data, period]);

  return (
    <Page title="Sales">
      <div class="segmented periods" role="tablist">
        {PERIODS.map((x) => (
          <button key={x} type="button" role="tab" aria-selected={x === period} class={x === period ? 'active' : ''} onClick={() => {
              setPage(1);
              navigate(`/sales?period=${x}`, true);
            }}>
            {t(LABELS[x])}
          </button>
        ))}
      </div>
      <Loader state={state}>
        {(r) => (
          <>
            <div class="stats">
              <Stat label="Income" value={formatPesos(r.totalIncome)} sub={t('since {date}', { date: r.startDate })} />
              <Stat label="Sessions" value={r.totalSessions} />
              <Stat label="Data sold" value={formatDataMb(r.totalDataMb)} />
            </div>
            <Card title={chartsMonths(period) ? 'Income by month' : 'Income by day'}>
              <BarChart points={points} title={t('Income, {period}', { period: t(LABELS[period]) })} />
            </Card>
            <Card title="Days">
              <DataTable
                columns={columns}
                rows={r.data.slice().reverse().slice((page - 1) * DAYS_PER_PAGE, page * DAYS_PER_PAGE)}
                rowKey={(d) => d.date}
                empty="No sales in this period."
              />
              <Pager page={page} limit={DAYS_PER_PAGE} total={r.data.length} onPage={setPage} />
            </Card>
          </>
        )}
      </Loader>
    </Page>
  );
}
