// Plain-words explanation of a schedule's cron expression, following the
// machine's scheduler exactly: five fields (minute, hour, day of month, month,
// day of week), each "*" or one decimal number (optional sign, leading zeros
// allowed). Lists, ranges, steps and names are not understood by the
// scheduler, and all five fields must match at once (a day of month AND a
// weekday both have to hold), so the explanation says when such a schedule
// never runs instead of describing what a desktop cron would do.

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

const never = (text: string): CronExplanation => ({ runs: false, text: `Never runs: ${text}` });
const pad2 = (n: number): string => String(n).padStart(2, '0');

function ordinal(n: number): string {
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
    return never(`needs exactly five fields (minute hour day month weekday), found ${parts.length}.`);
  }
  const values: (number | null)[] = [];
  for (let i = 0; i < 5; i++) {
    const v = parseField(parts[i]);
    const spec = FIELDS[i];
    if (v === undefined) {
      return never(`the ${spec.name} field "${parts[i]}" is not supported; use * or a single number.`);
    }
    if (v !== null && (v < spec.min || v > spec.max)) {
      return never(`${spec.name} ${v} is outside ${spec.min}–${spec.max}.`);
    }
    values.push(v);
  }
  const [minute, hour, dom, month, dow] = values;
  if (dom !== null && month !== null && dom > DAYS_IN_MONTH[month - 1]) {
    return never(`${MONTHS[month - 1]} has no ${ordinal(dom)} day.`);
  }

  let when: string;
  if (minute !== null && hour !== null) when = `at ${pad2(hour)}:${pad2(minute)}`;
  else if (minute !== null) when = `at minute ${minute} of every hour`;
  else if (hour !== null) when = `every minute from ${pad2(hour)}:00 to ${pad2(hour)}:59`;
  else when = 'every minute';

  let days: string;
  if (dom !== null && month !== null) days = `on ${MONTHS[month - 1]} ${dom}`;
  else if (dom !== null) days = `on the ${ordinal(dom)} of every month`;
  else if (month !== null) days = `every day in ${MONTHS[month - 1]}`;
  else days = dow === null ? 'every day' : '';

  if (dow !== null) {
    const weekday = `${WEEKDAYS[dow]}s`;
    days = days === '' ? `every ${WEEKDAYS[dow]}` : `${days}, but only when that day is a ${WEEKDAYS[dow]}`;
    if (dom === null && month !== null) days = `on ${weekday} in ${MONTHS[month - 1]}`;
  }

  let text = `Runs ${when}, ${days}`;
  if (dom === 29 && month === 2) text += ' (leap years only)';
  else if (dom !== null && dom > 28 && month === null) text += ` (skipped in months without a ${ordinal(dom)})`;
  return { runs: true, text: `${text}.` };
}
