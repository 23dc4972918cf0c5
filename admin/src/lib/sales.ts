// Calendar math for the sales report and the dashboard chart. Dates are local
// calendar days written as YYYY-MM-DD, the same keys the machine stores per day.
// Arithmetic goes through Date(year, month, day), which normalises an
// overflowing day forward exactly as the server does (31 March minus one month
// is 3 March; 29 February minus one year is 1 March).

import type { SalesDaily } from '../api/types';
import { t } from './i18n';

/** Rolling periods count back from today; "this-" ones are the calendar week (from Monday), month and year. */
export type Period = 'today' | 'this-week' | 'this-month' | 'this-year' | 'week' | 'month' | 'year';
export const PERIODS: Period[] = ['today', 'this-week', 'this-month', 'this-year', 'week', 'month', 'year'];

export interface ChartPoint {
  /** Day key (YYYY-MM-DD) or month key (YYYY-MM). */
  key: string;
  /** Short axis label. */
  label: string;
  income: number;
  sessions: number;
}

const pad2 = (n: number): string => String(n).padStart(2, '0');

export function toDateKey(d: Date): string {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** Parses YYYY-MM-DD as a local midnight; null when it is not such a date. */
export function parseDateKey(key: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return toDateKey(d) === key ? d : null;
}

/** First day a period's report covers, counted back from `today`. */
export function periodStart(period: Period, today: Date): Date {
  const y = today.getFullYear();
  const m = today.getMonth();
  const d = today.getDate();
  switch (period) {
    case 'today':
      return new Date(y, m, d);
    case 'week':
      return new Date(y, m, d - 7);
    case 'month':
      return new Date(y, m - 1, d);
    case 'year':
      return new Date(y - 1, m, d);
    case 'this-week':
      // getDay(): 0 is Sunday, which belongs to the week that began on Monday.
      return new Date(y, m, d - ((today.getDay() + 6) % 7));
    case 'this-month':
      return new Date(y, m, 1);
    case 'this-year':
      return new Date(y, 0, 1);
  }
}

/** Whether the period's chart has a bar per month rather than per day. */
export function chartsMonths(period: Period): boolean {
  return period === 'year' || period === 'this-year';
}

/** Every day key from `start` to `end`, both included (empty when start is after end). */
export function dayKeys(start: Date, end: Date): string[] {
  const keys: string[] = [];
  const last = toDateKey(end);
  for (let d = new Date(start.getFullYear(), start.getMonth(), start.getDate()); ; d.setDate(d.getDate() + 1)) {
    const key = toDateKey(d);
    if (key > last) break;
    keys.push(key);
  }
  return keys;
}

/**
 * One point per day from `start` to `end`; days without a stored row count
 * as zero so the chart shows quiet days instead of skipping them. Rows outside
 * the range are ignored.
 */
export function dailySeries(rows: SalesDaily[], start: Date, end: Date): ChartPoint[] {
  const byDate = new Map(rows.map((r) => [r.date, r]));
  return dayKeys(start, end).map((key) => {
    const row = byDate.get(key);
    return {
      key,
      label: key.slice(8),
      income: row ? row.totalIncome : 0,
      sessions: row ? row.totalSessions : 0,
    };
  });
}

const MONTH_ABBR = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** Sums daily points into calendar months, in order (a year of days is too many bars for a phone). */
export function monthlySeries(days: ChartPoint[]): ChartPoint[] {
  const out: ChartPoint[] = [];
  for (const p of days) {
    const key = p.key.slice(0, 7);
    let last = out[out.length - 1];
    if (!last || last.key !== key) {
      last = { key, label: t(MONTH_ABBR[Number(key.slice(5, 7)) - 1]), income: 0, sessions: 0 };
      out.push(last);
    }
    last.income += p.income;
    last.sessions += p.sessions;
  }
  return out;
}

/**
 * The chart of a sales report: days for a day, week or month; months for a
 * year. `startDate` is the report's own start (the server's clock decides it);
 * when it cannot be read, the start is computed from `today`.
 */
export function reportSeries(period: Period, startDate: string, rows: SalesDaily[], today: Date): ChartPoint[] {
  const start = parseDateKey(startDate) ?? periodStart(period, today);
  const days = dailySeries(rows, start, today);
  return chartsMonths(period) ? monthlySeries(days) : days;
}

export function isPeriod(value: string): value is Period {
  return (PERIODS as string[]).includes(value);
}
