import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dailySeries, dayKeys, monthlySeries, parseDateKey, periodStart, reportSeries, toDateKey } from '../src/lib/sales';
import type { SalesDaily } from '../src/api/types';

const day = (key: string): Date => parseDateKey(key)!;

function row(date: string, totalIncome: number, totalSessions: number): SalesDaily {
  return { id: 0, date, coinTotal: 0, voucherTotal: 0, gcashTotal: 0, mayaTotal: 0, totalIncome, totalSessions, totalClients: 0, totalDataMb: 0 };
}

test('periodStart counts back like calendar arithmetic, overflowing days moving forward', () => {
  const cases: [string, 'today' | 'week' | 'month' | 'year', string][] = [
    ['2025-06-15', 'today', '2025-06-15'],
    ['2025-06-15', 'week', '2025-06-08'],
    ['2025-03-03', 'week', '2025-02-24'],
    ['2025-01-03', 'week', '2024-12-27'],
    ['2025-06-15', 'month', '2025-05-15'],
    ['2025-03-31', 'month', '2025-03-03'],
    ['2024-03-31', 'month', '2024-03-02'],
    ['2025-01-31', 'month', '2024-12-31'],
    ['2025-06-15', 'year', '2024-06-15'],
    ['2024-02-29', 'year', '2023-03-01'],
  ];
  for (const [today, period, want] of cases) {
    assert.equal(toDateKey(periodStart(period, day(today))), want, `${period} from ${today}`);
  }
});

test('parseDateKey accepts only real calendar dates', () => {
  assert.equal(parseDateKey('2025-02-29'), null);
  assert.equal(parseDateKey('2025-13-01'), null);
  assert.equal(parseDateKey('2025-1-01'), null);
  assert.equal(toDateKey(parseDateKey('2024-02-29')!), '2024-02-29');
});

test('dayKeys crosses month and year ends and is empty for a reversed range', () => {
  assert.deepEqual(dayKeys(day('2024-12-30'), day('2025-01-02')), ['2024-12-30', '2024-12-31', '2025-01-01', '2025-01-02']);
  assert.deepEqual(dayKeys(day('2024-02-28'), day('2024-03-01')), ['2024-02-28', '2024-02-29', '2024-03-01']);
  assert.deepEqual(dayKeys(day('2025-01-02'), day('2025-01-01')), []);
});

test('dailySeries fills quiet days with zero and ignores rows outside the range', () => {
  const rows = [row('2025-06-09', 50, 5), row('2025-06-11', 20.5, 2), row('2025-05-01', 999, 9)];
  const series = dailySeries(rows, day('2025-06-08'), day('2025-06-11'));
  assert.deepEqual(
    series.map((p) => [p.key, p.label, p.income, p.sessions]),
    [
      ['2025-06-08', '08', 0, 0],
      ['2025-06-09', '09', 50, 5],
      ['2025-06-10', '10', 0, 0],
      ['2025-06-11', '11', 20.5, 2],
    ],
  );
});

test('a year report is summed by month', () => {
  const rows = [row('2024-06-20', 10, 1), row('2024-06-30', 5, 2), row('2025-01-01', 7, 3), row('2025-06-15', 1, 1)];
  const series = reportSeries('year', '2024-06-15', rows, day('2025-06-15'));
  assert.equal(series.length, 13);
  assert.deepEqual(series[0], { key: '2024-06', label: 'Jun', income: 15, sessions: 3 });
  assert.deepEqual(series[7], { key: '2025-01', label: 'Jan', income: 7, sessions: 3 });
  assert.deepEqual(series[12], { key: '2025-06', label: 'Jun', income: 1, sessions: 1 });
  const total = series.reduce((s, p) => s + p.income, 0);
  assert.equal(total, 23);
});

test('reportSeries starts at the server-given start date, or computes it when unreadable', () => {
  const today = day('2025-03-31');
  assert.equal(reportSeries('month', '2025-03-03', [], today)[0].key, '2025-03-03');
  assert.equal(reportSeries('month', 'garbage', [], today)[0].key, '2025-03-03');
  assert.equal(reportSeries('week', '2025-03-24', [], today).length, 8);
  assert.equal(reportSeries('today', '2025-03-31', [], today).length, 1);
});

test('monthlySeries keeps months in order without merging the same month of two years', () => {
  const days = dailySeries([], day('2024-12-31'), day('2025-12-01'));
  const months = monthlySeries(days).map((p) => p.key);
  assert.equal(months[0], '2024-12');
  assert.equal(months[months.length - 1], '2025-12');
  assert.equal(months.length, 13);
});
