import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes, formatDataMb, formatDuration, formatMinutes, formatPesos, formatSpeed, normalizeMac } from '../src/lib/format';

test('formatDuration shows a countdown with the largest useful units', () => {
  const cases: [number, string][] = [
    [0, '0s'],
    [-5, '0s'],
    [Number.NaN, '0s'],
    [59, '59s'],
    [60, '1m 00s'],
    [185, '3m 05s'],
    [3600, '1h 00m 00s'],
    [3725, '1h 02m 05s'],
    [86399, '23h 59m 59s'],
    [86400, '1d 0h 00m'],
    [90061, '1d 1h 01m'],
    [12.9, '12s'],
  ];
  for (const [secs, want] of cases) assert.equal(formatDuration(secs), want, `secs=${secs}`);
});

test('formatMinutes reads as words', () => {
  const cases: [number, string][] = [
    [0, '0 min'],
    [10, '10 min'],
    [60, '1 h'],
    [90, '1 h 30 min'],
    [130, '2 h 10 min'],
    [1440, '1 day'],
    [1565, '1 day 2 h 5 min'],
    [2880, '2 days'],
  ];
  for (const [mins, want] of cases) assert.equal(formatMinutes(mins), want, `mins=${mins}`);
});

test('formatPesos, formatBytes and formatSpeed', () => {
  assert.equal(formatPesos(5), '₱5.00');
  assert.equal(formatPesos(1234.5), '₱1,234.50');
  assert.equal(formatBytes(512), '512 B');
  assert.equal(formatBytes(1536), '1.5 KB');
  assert.equal(formatBytes(5 * 1048576), '5.0 MB');
  assert.equal(formatSpeed(0), 'no limit');
  assert.equal(formatSpeed(null), 'no limit');
  assert.equal(formatSpeed(2000), '2 Mbit/s');
  assert.equal(formatSpeed(512), '512 kbit/s');
  assert.equal(formatSpeed(1500), '1.5 Mbit/s');
  assert.equal(formatSpeed(2048), '2.05 Mbit/s');
  assert.equal(formatSpeed(10000), '10 Mbit/s');
});

test('formatDataMb: megabytes, gigabytes from 1024 MB', () => {
  const cases: [number, string][] = [[0, '0 MB'], [-3, '0 MB'], [Number.NaN, '0 MB'], [500, '500 MB'], [1023, '1023 MB'], [1024, '1.0 GB'], [1536, '1.5 GB']];
  for (const [mb, text] of cases) assert.equal(formatDataMb(mb), text, String(mb));
});

test('normalizeMac gives the canonical upper-case colon form or null', () => {
  const cases: [string, string | null][] = [
    ['aa:bb:cc:dd:ee:ff', 'AA:BB:CC:DD:EE:FF'],
    ['AA-BB-CC-DD-EE-01', 'AA:BB:CC:DD:EE:01'],
    [' aabb.ccdd.ee02 ', 'AA:BB:CC:DD:EE:02'],
    ['aabbccddee03', 'AA:BB:CC:DD:EE:03'],
    ['aa:bb:cc:dd:ee', null],
    ['gg:bb:cc:dd:ee:ff', null],
    ['aa:bb:cc:dd:ee:ff:00', null],
    ['', null],
  ];
  for (const [input, want] of cases) assert.equal(normalizeMac(input), want, `input=${input}`);
});
