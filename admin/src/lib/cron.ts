// Plain-words explanation of a schedule's cron expression, following the
// machine's scheduler exactly: five fields (minute, hour, day of month, month,
// day of week), each "*" or one decimal number (optional sign, leading zeros
// allowed). Lists, ranges, steps and names are not understood by the
// scheduler, and all five fields must match at once (a day of month AND a
// weekday both have to hold), so the explanation says when such a schedule
// never runs instead of describing what a desktop cron would do.

import { currentLang, t } from './i18n';

export interface CronExplanation {
  /** True when the scheduler will ever run the expression. */
  runs: boolean;
  /** Human-readable sentence for the owner. */
  text: string;
}

interface FieldSpec {
  name: string;
  min: number;
  max: number;
}

const FIELDS: FieldSpec[] = [
  { name: 'minute', min: 0, max: 59 },
  { name: 'hour', min: 0, max: 23 },
  { name: 'day of month', min: 1, max: 31 },
  { name: 'month', min: 1, max: 12 },
  { name: 'day of week', min: 0, max: 6 },
];

export const MONTHS = [
  'January', 'February', 'March', 'April', 'May', 'June',
  'July', 'August', 'September', 'October', 'November', 'December',
];
export const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const DAYS_IN_MONTH = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

const never = (text: string): CronExplanation => ({ runs: false, text: t('Never runs: {why}', { why: text }) });
const pad2 = (n: number): string => String(n).padStart(2, '0');
const month = (m: number): string => t(MONTHS[m - 1]);
const weekday = (d: number): string => t(WEEKDAYS[d]);

function ordinal(n: number): string {
  if (currentLang() === 'fil') return `ika-${n}`;
  const tens = n % 100;
  if (tens >= 11 && tens <= 13) return `${n}th`;
  return `${n}${['th', 'st', 'nd', 'rd'][n % 10] ?? 'th'}`;
}

/** Parses one field as the scheduler does: null for "*", a number, or undefined when invalid. */
function parseField(field: string): number | null | undefined {
  if (field === '*') return null;
  if (!/^[+-]?\d+$/.test(field)) return undefined;
  const n = Number(field);
  return Object.is(n, -0) ? 0 : n;
}

export function explainCron(expr: string): CronExplanation {
  const parts = expr.trim().split(/\s+/).filter((p) => p !== '');
  if (parts.length !== 5) {
    return never(t('needs exactly five fields (minute hour day month weekday), found {n}.', { n: parts.length }));
  }
  const values: (number | null)[] = [];
  for (let i = 0; i < 5; i++) {
    const v = parseField(parts[i]);
    const range = FIELDS[i];
    if (v === undefined) {
      return never(t('the {field} field "{value}" is not supported; use * or a single number.', { field: t(range.name), value: parts[i] }));
    }
    if (v !== null && (v < range.min || v > range.max)) {
      return never(t('{field} {value} is outside {min}–{max}.', { field: t(range.name), value: v, min: range.min, max: range.max }));
    }
    values.push(v);
  }
  const [minute, hour, dom, mon, dow] = values;
  if (dom !== null && mon !== null && dom > DAYS_IN_MONTH[mon - 1]) {
    return never(t('{month} has no {nth} day.', { month: month(mon), nth: ordinal(dom) }));
  }

  let when: string;
  if (minute !== null && hour !== null) when = t('at {time}', { time: `${pad2(hour)}:${pad2(minute)}` });
  else if (minute !== null) when = t('at minute {n} of every hour', { n: minute });
  else if (hour !== null) when = t('every minute from {from} to {to}', { from: `${pad2(hour)}:00`, to: `${pad2(hour)}:59` });
  else when = t('every minute');

  let days: string;
  if (dom !== null && mon !== null) days = t('on {month} {day}', { month: month(mon), day: dom });
  else if (dom !== null) days = t('on the {nth} of every month', { nth: ordinal(dom) });
  else if (mon !== null) days = t('every day in {month}', { month: month(mon) });
  else days = dow === null ? t('every day') : '';

  if (dow !== null) {
    days = days === '' ? t('every {weekday}', { weekday: weekday(dow) }) : t('{days}, but only when that day is a {weekday}', { days, weekday: weekday(dow) });
    if (dom === null && mon !== null) days = t('on {weekday}s in {month}', { weekday: weekday(dow), month: month(mon) });
  }

  let text = t('Runs {when}, {days}', { when, days });
  if (dom === 29 && mon === 2) text += ` ${t('(leap years only)')}`;
  else if (dom !== null && dom > 28 && mon === null) text += ` ${t('(skipped in months without a {nth})', { nth: ordinal(dom) })}`;
  return { runs: true, text: `${text}.` };
}
