// Display helpers shared by every screen. Pure functions: no DOM, no clock
// unless one is passed in, so they run the same in the browser and in tests.
// Times show in the machine's zone (lib/zone.ts) unless a zone is passed.

import { getMachineZone, wallTimeIn } from './zone';
import { t } from './i18n';

const pad2 = (n: number): string => String(n).padStart(2, '0');

/**
 * Seconds as a compact countdown: "45s", "3m 05s", "1h 02m 05s", "2d 3h 04m".
 * Negative or non-finite input shows as "0s" (a session never has less).
 */
export function formatDuration(totalSecs: number): string {
  const s = Number.isFinite(totalSecs) && totalSecs > 0 ? Math.floor(totalSecs) : 0;
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const mins = Math.floor((s % 3600) / 60);
  const secs = s % 60;
  if (days > 0) return `${days}d ${hours}h ${pad2(mins)}m`;
  if (hours > 0) return `${hours}h ${pad2(mins)}m ${pad2(secs)}s`;
  if (mins > 0) return `${mins}m ${pad2(secs)}s`;
  return `${secs}s`;
}

/** Whole minutes as words for rates and vouchers: "30 min", "2 h", "1 h 30 min", "1 day 2 h". */
export function formatMinutes(totalMins: number): string {
  const m = Number.isFinite(totalMins) && totalMins > 0 ? Math.floor(totalMins) : 0;
  const days = Math.floor(m / 1440);
  const hours = Math.floor((m % 1440) / 60);
  const mins = m % 60;
  const parts: string[] = [];
  if (days > 0) parts.push(days === 1 ? t('1 day') : t('{n} days', { n: days }));
  if (hours > 0) parts.push(`${hours} h`);
  if (mins > 0 || parts.length === 0) parts.push(`${mins} min`);
  return parts.join(' ');
}

/** Pesos with two decimals and the peso sign. */
export function formatPesos(amount: number): string {
  const v = Number.isFinite(amount) ? amount : 0;
  return `₱${v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Bytes in binary units with one decimal above bytes: "512 B", "1.5 MB". */
export function formatBytes(bytes: number): string {
  let v = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (v >= 1024 && unit < BYTE_UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return unit === 0 ? `${v} B` : `${v.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

/** Megabytes sold: "0 MB", "500 MB", from 1024 MB in GB with one decimal ("1.5 GB"). */
export function formatDataMb(mb: number): string {
  const v = Number.isFinite(mb) && mb > 0 ? mb : 0;
  return v >= 1024 ? `${(v / 1024).toFixed(1)} GB` : `${Math.round(v)} MB`;
}

/** Speeds are kbit/s; 0 means no limit. */
export function formatSpeed(kbps: number | null | undefined): string {
  if (!kbps) return t('no limit');
  if (kbps < 1000) return `${kbps} kbit/s`;
  // Two decimals at most, none that are zero: "1.5 Mbit/s", "2.05 Mbit/s".
  return `${Number((kbps / 1000).toFixed(2))} Mbit/s`;
}

/**
 * A stored time (RFC 3339 with offset) as "YYYY-MM-DD HH:MM" on the wall
 * clock of `zone` (the machine's by default; the browser's while unknown).
 * Empty, null or unparsable input shows as "—" or unchanged.
 */
export function formatDateTime(value: string | null | undefined, zone: string | undefined = getMachineZone()): string {
  if (!value) return '—';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  const w = wallTimeIn(d, zone);
  return `${w.year}-${pad2(w.month)}-${pad2(w.day)} ${pad2(w.hour)}:${pad2(w.minute)}`;
}

/**
 * Canonical MAC form used by the server's tables: upper-case pairs joined by
 * colons. Accepts dashes, dots or no separators; returns null when the input is
 * not six hexadecimal pairs, so forms can refuse it before asking the server.
 */
export function normalizeMac(input: string): string | null {
  const hex = input.trim().replace(/[:\-.\s]/g, '');
  if (!/^[0-9a-fA-F]{12}$/.test(hex)) return null;
  return hex.toUpperCase().match(/.{2}/g)!.join(':');
}
