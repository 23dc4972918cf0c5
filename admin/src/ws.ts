// The admin page's live feed: one WebSocket to /ws/admin for the whole app,
// reconnected with growing pauses when the machine restarts or the phone's
// link drops. Screens subscribe to events; nothing is ever sent upstream.

import type { AdminEvent, AdminEventName } from './api/types';

export type SocketStatus = 'connecting' | 'open' | 'closed';
type Listener = (ev: AdminEvent) => void;

/** Pause before reconnect attempt `attempt` (0-based): 1 s doubling to at most 30 s. */
export function backoffDelay(attempt: number, baseMs = 1000, maxMs = 30000): number {
  const n = Math.max(0, Math.min(attempt, 30));
  return Math.min(maxMs, baseMs * 2 ** n);
}

const EVENT_NAMES: ReadonlySet<string> = new Set<AdminEventName>([
  'session:ticks', 'session:tick', 'session:start', 'session:extend', 'session:pause',
  'session:resume', 'session:kick', 'session:expire', 'coin:unclaimed',
]);

/**
 * Decodes one frame; null for anything that is not the {event, data} envelope
 * of a known event with an object as its data. The members are the server's;
 * readers still check each value they use.
 */
export function parseFrame(text: string): AdminEvent | null {
  try {
    const msg = JSON.parse(text) as { event?: unknown; data?: unknown };
    if (!msg || typeof msg.event !== 'string' || !EVENT_NAMES.has(msg.event)) return null;
    if (!msg.data || typeof msg.data !== 'object') return null;
    return { event: msg.event, data: msg.data } as AdminEvent;
  } catch {
    return null;
  }
}

/** ws:// or wss:// URL of the admin feed on this page's host, token in the query. */
export function adminSocketUrl(loc: { protocol: string; host: string }, token: string): string {
  const scheme = loc.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${loc.host}/ws/admin?token=${encodeURIComponent(token)}`;
}

export class AdminSocket {
  private ws: WebSocket | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private attempt = 0;
  private running = false;
  private readonly listeners = new Set<Listener>();
  private readonly statusListeners = new Set<(s: SocketStatus) => void>();
  status: SocketStatus = 'closed';

  constructor(private readonly url: () => string | null) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.connect();
  }

  stop(): void {
    this.running = false;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const ws = this.ws;
    this.ws = null;
    ws?.close(1000);
    this.setStatus('closed');
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  onStatus(fn: (s: SocketStatus) => void): () => void {
    this.statusListeners.add(fn);
    return () => this.statusListeners.delete(fn);
  }

  private setStatus(s: SocketStatus): void {
    if (this.status === s) return;
    this.status = s;
    this.statusListeners.forEach((fn) => fn(s));
  }

  private connect(): void {
    const url = this.url();
    if (!this.running || url === null) return;
    this.setStatus('connecting');
    let ws: WebSocket;
    try {
      ws = new WebSocket(url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.attempt = 0;
      this.setStatus('open');
    };
    ws.onmessage = (e) => {
      const ev = typeof e.data === 'string' ? parseFrame(e.data) : null;
      if (ev) this.listeners.forEach((fn) => fn(ev));
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (!this.running) return;
    this.setStatus('closed');
    const delay = backoffDelay(this.attempt++);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.connect();
    }, delay);
  }
}
