// The settings form edits text values and sends back only what changed.
// Sending unchanged keys is not harmless: two keys mirror one configuration
// field (global_down_kbps and default_user_down_kbps, likewise the up pair),
// and the server applies them in no fixed order, so an untouched twin could
// overwrite the value the owner just typed.

import type { SettingsMap } from '../api/types';

/** Keys the server keeps for itself and silently ignores when sent. */
export const PROTECTED_KEYS = new Set(['admin_password_hash', 'first_boot_complete', 'session_clock_mark']);

export function settingsAsText(settings: SettingsMap): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(settings)) out[k] = String(v);
  return out;
}

/** Members of `edited` whose text differs from `original` (new keys included), protected keys left out. */
export function changedSettings(original: SettingsMap, edited: Record<string, string>): Record<string, string> {
  const before = settingsAsText(original);
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(edited)) {
    if (PROTECTED_KEYS.has(k)) continue;
    if (before[k] !== v) out[k] = v;
  }
  return out;
}

// The machine's name heads every screen; the settings form renames it.
let machineName = '';
const nameListeners = new Set<() => void>();

export function getMachineName(): string {
  return machineName;
}

export function setMachineName(name: string): void {
  if (name === machineName) return;
  machineName = name;
  nameListeners.forEach((l) => l());
}

/** Calls `listener` on every change; returns the unsubscribe. */
export function onMachineNameChange(listener: () => void): () => void {
  nameListeners.add(listener);
  return () => nameListeners.delete(listener);
}
