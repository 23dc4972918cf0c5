// The rate dialog sends an edit as the members the owner changed: the server
// applies exactly what a request carries (false, 0, "" and a null limit
// included) and keeps the rest, so an untouched member is never rewritten
// from a stale copy of the rate.

import type { TimerRate, TimerRateInput } from '../api/types';

/** Members of `edited` that differ from the stored rate. */
export function changedRate(stored: TimerRate, edited: TimerRateInput): Partial<TimerRateInput> {
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(edited) as (keyof TimerRateInput)[]) {
    if (edited[key] !== stored[key]) out[key] = edited[key];
  }
  return out as Partial<TimerRateInput>;
}
