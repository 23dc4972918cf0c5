// The machine's time zone. Every date and time the app shows, and every
// "today" it computes, are the machine's: the owner may look from a phone
// set to another zone, and the machine files its sales by its own days.
// The app learns the zone from the settings once signed in; until then, and
// for a zone the browser does not know, the browser's own zone stands in.

let machineZone: string | undefined;
const listeners = new Set<() => void>();

/** The machine's IANA zone name, or undefined while unknown. */
export function getMachineZone(): string | undefined {
  return machineZone;
}

export function setMachineZone(zone: string | undefined): void {
  const next = zone && isKnownZone(zone) ? zone : undefined;
  if (next === machineZone) return;
  machineZone = next;
  for (const fn of listeners) fn();
}

/** Calls `fn` whenever the machine's zone changes; returns the unsubscribe. */
export function onMachineZoneChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function isKnownZone(zone: string): boolean {
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

export interface WallTime {
  year: number;
  /** 1 to 12. */
  month: number;
  day: number;
  hour: number;
  minute: number;
}

const formatters = new Map<string, Intl.DateTimeFormat>();

function formatterFor(zone: string | undefined): Intl.DateTimeFormat {
  const key = zone ?? '';
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
    });
    formatters.set(key, f);
  }
  return f;
}

/** The wall clock of the instant `d` in `zone` (the browser's zone when undefined). */
export function wallTimeIn(d: Date, zone: string | undefined): WallTime {
  const parts: Record<string, number> = {};
  for (const p of formatterFor(zone).formatToParts(d)) {
    if (p.type !== 'literal') parts[p.type] = Number(p.value);
  }
  return { year: parts.year, month: parts.month, day: parts.day, hour: parts.hour, minute: parts.minute };
}

/**
 * The zone's calendar date at the instant `now`, as a Date at local midnight
 * of that date: the calendar math of the sales charts runs on such dates.
 */
export function todayIn(zone: string | undefined, now: Date = new Date()): Date {
  const w = wallTimeIn(now, zone);
  return new Date(w.year, w.month - 1, w.day);
}
