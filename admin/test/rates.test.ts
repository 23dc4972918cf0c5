import { test } from 'node:test';
import assert from 'node:assert/strict';
import { changedRate } from '../src/lib/rates';
import type { TimerRate, TimerRateInput } from '../src/api/types';

const stored: TimerRate = {
  id: 4, amountPesos: 5, durationMins: 60, dataLimitMb: 100, speedLimitKbps: 2048, rateType: 'time',
  isPromo: true, promoLabel: 'Hot', sortOrder: 3, isActive: true, createdAt: 'x', updatedAt: 'y',
};
const { id: _id, createdAt: _c, updatedAt: _u, ...form } = stored;

test('an edit sends exactly what the owner changed, false, zero, empty and null included', () => {
  const cases: [Partial<TimerRateInput>, Partial<TimerRateInput>][] = [
    [{}, {}],
    [{ isActive: false }, { isActive: false }],
    [{ isPromo: false, promoLabel: '' }, { isPromo: false, promoLabel: '' }],
    [{ dataLimitMb: null }, { dataLimitMb: null }],
    [{ speedLimitKbps: 0, sortOrder: 0 }, { speedLimitKbps: 0, sortOrder: 0 }],
    [{ amountPesos: 5, durationMins: 45 }, { durationMins: 45 }],
  ];
  for (const [edit, want] of cases) {
    assert.deepEqual(changedRate(stored, { ...form, ...edit }), want, JSON.stringify(edit));
  }
});
