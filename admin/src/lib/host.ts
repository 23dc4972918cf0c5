// The system screen's facts in words an owner reads at a glance. The server
// passes memory as /proc/meminfo prints it ("1024 kB") and the disk as the
// figures line of `df -h /`; anything else is shown as it came.

import { formatBytes } from './format';
import { t as tr } from './i18n';

/** Bytes of a meminfo figure ("1024 kB"), or null when it is not one. */
export function meminfoBytes(text: string | undefined): number | null {
  const m = /^\s*(\d+)\s*kB\s*$/i.exec(text ?? '');
  return m ? Number(m[1]) * 1024 : null;
}

/** "312.0 MB used of 1.0 GB (30%)", or the total alone, or "—". */
export function describeMemory(total: string | undefined, used: string | undefined): string {
  const t = meminfoBytes(total);
  const u = meminfoBytes(used);
  if (t === null || t === 0) return total?.trim() || '—';
  if (u === null) return formatBytes(t);
  return tr('{used} used of {all} ({percent}%)', { used: formatBytes(u), all: formatBytes(t), percent: Math.round((u / t) * 100) });
}

// df -h sizes: "15G", "3.2G", "512M", "0".
const DF_UNITS: Record<string, string> = { K: 'KB', M: 'MB', G: 'GB', T: 'TB', P: 'PB' };
const dfSize = (s: string): string => {
  const m = /^(\d+(?:[.,]\d+)?)([KMGTP])?$/.exec(s);
  if (!m) return s;
  return m[2] ? `${m[1]} ${DF_UNITS[m[2]]}` : `${m[1]} B`;
};

/** "3.2 GB used of 15 GB, 11 GB free (23%)" from "/dev/root 15G 3.2G 11G 23% /". */
export function describeDisk(line: string | undefined): string {
  const parts = (line ?? '').trim().split(/\s+/);
  if (parts.length < 6 || !/^\d+%$/.test(parts[4])) return line?.trim() || '—';
  const [, size, used, avail, percent] = parts;
  return tr('{used} used of {all}, {free} free ({percent})', { used: dfSize(used), all: dfSize(size), free: dfSize(avail), percent });
}
