import { test } from 'node:test';
import assert from 'node:assert/strict';
import { explainCron } from '../src/lib/cron';

test('expressions the scheduler runs are explained in words', () => {
  const cases: [string, string][] = [
    ['0 3 * * *', 'Runs at 03:00, every day.'],
    ['30 2 * * 0', 'Runs at 02:30, every Sunday.'],
    ['* * * * *', 'Runs every minute, every day.'],
    ['15 * * * *', 'Runs at minute 15 of every hour, every day.'],
    ['* 4 * * *', 'Runs every minute from 04:00 to 04:59, every day.'],
    ['0 0 1 * *', 'Runs at 00:00, on the 1st of every month.'],
    ['0 6 15 6 *', 'Runs at 06:00, on June 15.'],
    ['0 6 * 12 *', 'Runs at 06:00, every day in December.'],
    ['0 6 * 12 5', 'Runs at 06:00, on Fridays in December.'],
    ['5 1 13 * 5', 'Runs at 01:05, on the 13th of every month, but only when that day is a Friday.'],
    ['0 0 29 2 *', 'Runs at 00:00, on February 29 (leap years only).'],
    ['0 0 31 * *', 'Runs at 00:00, on the 31st of every month (skipped in months without a 31st).'],
    // The scheduler accepts a sign and leading zeros.
    ['00 +03 * * 06', 'Runs at 03:00, every Saturday.'],
    ['  0   3 * *   *  ', 'Runs at 03:00, every day.'],
  ];
  for (const [expr, want] of cases) {
    const got = explainCron(expr);
    assert.equal(got.text, want, `expr=${expr}`);
    assert.equal(got.runs, true, `expr=${expr}`);
  }
});

test('expressions the scheduler never runs say so and why', () => {
  const cases: [string, RegExp][] = [
    ['*/5 * * * *', /minute field "\*\/5" is not supported/],
    ['0 3 * * 1-5', /day of week field "1-5" is not supported/],
    ['0 3,4 * * *', /hour field "3,4" is not supported/],
    ['0 3 * * MON', /day of week field "MON"/],
    ['0 3 * *', /exactly five fields.*found 4/],
    ['', /found 0/],
    ['0 3 * * * *', /found 6/],
    ['0 24 * * *', /hour 24 is outside 0–23/],
    ['60 1 * * *', /minute 60 is outside 0–59/],
    ['0 1 * * 7', /day of week 7 is outside 0–6/],
    ['0 1 0 * *', /day of month 0 is outside 1–31/],
    ['0 1 * 13 *', /month 13 is outside 1–12/],
    ['0 1 30 2 *', /February has no 30th day/],
    ['0 1 31 4 *', /April has no 31st day/],
  ];
  for (const [expr, want] of cases) {
    const got = explainCron(expr);
    assert.equal(got.runs, false, `expr=${expr}`);
    assert.match(got.text, /^Never runs: /, `expr=${expr}`);
    assert.match(got.text, want, `expr=${expr}`);
  }
});
