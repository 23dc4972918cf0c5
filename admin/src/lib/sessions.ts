// Keeps the session list in step with the admin feed. Ticks, pauses, resumes
// and extensions carry the new remaining time, so they are applied in place;
// a new session needs its full row (client, start time), so it asks for a
// reload instead.

import type { AdminEvent, Session, SessionTick } from '../api/types';
import { formatBytes } from './format';
import { t } from './i18n';

export interface LiveUpdate {
  sessions: Session[];
  /** True when the list must be fetched again to show a session it does not hold. */
  reload: boolean;
}

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

/** A session after a tick: running, with the tick's remaining time and data. */
function withTick(s: Session, tick: Partial<SessionTick>): Session {
  return {
    ...s,
    isPaused: false,
    pauseReason: '',
    remainingSecs: num(tick.remainingSecs) ?? s.remainingSecs,
    dataUsedBytes: num(tick.dataUsed) ?? s.dataUsedBytes,
    dataLimitBytes: num(tick.dataLimit) ?? s.dataLimitBytes,
  };
}

export function applySessionEvent(sessions: Session[], ev: AdminEvent): LiveUpdate {
  // A second's ticks of every running session come in one message,
  // applied in one pass however long the list.
  if (ev.event === 'session:ticks') {
    const byMac = new Map<string, Partial<SessionTick>>();
    for (const tick of Array.isArray(ev.data.ticks) ? (ev.data.ticks as unknown[]) : []) {
      const t = tick as Partial<SessionTick> | null;
      if (t && typeof t.mac === 'string') byMac.set(t.mac, t);
    }
    let matched = 0;
    const next = sessions.map((s) => {
      const t = byMac.get(s.mac);
      if (!t) return s;
      matched++;
      return withTick(s, t);
    });
    return { sessions: matched ? next : sessions, reload: matched < byMac.size };
  }
  if (ev.event === 'coin:unclaimed') return { sessions, reload: false };
  const mac = typeof ev.data.mac === 'string' ? ev.data.mac : null;
  if (mac === null) return { sessions, reload: false };
  const idx = sessions.findIndex((s) => s.mac === mac);
  const remaining = 'remainingSecs' in ev.data ? num(ev.data.remainingSecs) : undefined;

  switch (ev.event) {
    case 'session:start':
      return { sessions, reload: true };
    case 'session:kick':
    case 'session:expire':
      return idx < 0 ? { sessions, reload: false } : { sessions: sessions.filter((_, i) => i !== idx), reload: false };
    case 'session:tick':
    case 'session:extend':
    case 'session:pause':
    case 'session:resume': {
      // An event for a session the list has never seen means the list is stale.
      if (idx < 0) return { sessions, reload: true };
      const next: Session = { ...sessions[idx] };
      if (remaining !== undefined) next.remainingSecs = remaining;
      if (ev.event === 'session:pause') {
        next.isPaused = true;
        next.pauseReason = typeof ev.data.reason === 'string' ? ev.data.reason : '';
      }
      if (ev.event === 'session:resume') {
        next.isPaused = false;
        next.pauseReason = '';
      }
      const copy = sessions.slice();
      copy[idx] = ev.event === 'session:tick' ? withTick(next, ev.data) : next;
      return { sessions: copy, reload: false };
    }
    default:
      return { sessions, reload: false };
  }
}

/** Events after which counts on the dashboard change. */
export function changesSessionCount(ev: AdminEvent): boolean {
  return ev.event === 'session:start' || ev.event === 'session:kick' || ev.event === 'session:expire';
}

/** "12.0 MB used" or, with a data limit, "12.0 MB used · 88.0 MB left". */
export function describeData(usedBytes: number | undefined, limitBytes: number | undefined): string {
  const used = Number.isFinite(usedBytes) && usedBytes! > 0 ? usedBytes! : 0;
  const text = t('{bytes} used', { bytes: formatBytes(used) });
  if (!limitBytes || !(limitBytes > 0)) return text;
  return `${text} · ${t('{bytes} left', { bytes: formatBytes(Math.max(0, limitBytes - used)) })}`;
}

/** The status badge of a paused session: "Away" when its phone left, "paused" otherwise; none while it runs. */
export function pauseBadge(s: Pick<Session, 'isPaused' | 'pauseReason'>): string | null {
  if (!s.isPaused) return null;
  return s.pauseReason === 'away' ? t('Away') : t('paused');
}
