import assert from 'node:assert/strict';
import test from 'node:test';
import { formatDateTime } from '../src/lib/format';
import { getMachineZone, onMachineZoneChange, setMachineZone, todayIn } from '../src/lib/zone';
import { toDateKey } from '../src/lib/sales';

// 2024-03-05 15:30 UTC: 23:30 in Manila, 10:30 in New York, the 5th in both.
const SALE = '2024-03-05T23:30:00+08:00';
// 2024-03-05 16:30 UTC: already the 6th in Manila.
const LATE = '2024-03-05T16:30:00Z';

test('times show on the wall clock of the machine, not the browser', () => {
  const cases: [string, string, string][] = [
    ['Asia/Manila', SALE, '2024-03-05 23:30'],
    ['Asia/Manila', LATE, '2024-03-06 00:30'],
    ['America/New_York', SALE, '2024-03-05 10:30'],
    ['America/New_York', '2024-07-01T04:00:00Z', '2024-07-01 00:00'], // daylight saving
    ['UTC', LATE, '2024-03-05 16:30'],
  ];
  for (const [zone, value, want] of cases) {
    setMachineZone(zone);
    assert.equal(formatDateTime(value), want, `${value} in ${zone}`);
    assert.equal(formatDateTime(value, zone), want, `${value} in ${zone}, passed`);
  }
  assert.equal(formatDateTime(null), '—');
  assert.equal(formatDateTime('not a time'), 'not a time');
});

test("today is the machine's calendar day", () => {
  const cases: [string, string, string][] = [
    ['Asia/Manila', LATE, '2024-03-06'],
    ['UTC', LATE, '2024-03-05'],
    ['America/New_York', '2024-03-06T03:00:00Z', '2024-03-05'],
  ];
  for (const [zone, now, want] of cases) assert.equal(toDateKey(todayIn(zone, new Date(now))), want, `${now} in ${zone}`);
});

test('a zone the browser does not know leaves the machine zone unknown; changes are announced once', () => {
  setMachineZone('Asia/Manila');
  let calls = 0;
  const off = onMachineZoneChange(() => calls++);
  setMachineZone('Asia/Manila');
  assert.equal(calls, 0, 'no change');
  setMachineZone('Mars/Olympus');
  assert.equal(getMachineZone(), undefined);
  setMachineZone('Asia/Tokyo');
  assert.equal(getMachineZone(), 'Asia/Tokyo');
  assert.equal(calls, 2);
  off();
  setMachineZone('UTC');
  assert.equal(calls, 2, 'unsubscribed');
});
