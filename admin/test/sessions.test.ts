import { test } from 'node:test';
import assert from 'node:assert/strict';
import { applySessionEvent, pauseBadge } from '../src/lib/sessions';
import type { AdminEvent, Session } from '../src/api/types';

function session(mac: string, remainingSecs: number, isPaused = false, pauseReason = ''): Session {
  return {
    id: 1, clientId: 1, client: {} as Session['client'], mac, ipAddress: '10.0.0.5', type: 'coin',
    startedAt: '', expiresAt: '', pausedAt: null, remainingSecs, dataUsedBytes: 0, dataLimitBytes: 0,
    speedUpKbps: 0, speedDownKbps: 0, isActive: true, isPaused, pauseReason, pausedSecs: 0, sourceVendo: '', createdAt: '', updatedAt: '',
  };
}

const A = 'AA:AA:AA:AA:AA:01';
const B = 'BB:BB:BB:BB:BB:02';
const list = (): Session[] => [session(A, 600), session(B, 300, true)];
// The cases carry partial payloads (and one unknown name) on purpose: the
// list must cope with whatever members an event lacks.
const ev = (event: string, data: Record<string, unknown>): AdminEvent => ({ event, data }) as unknown as AdminEvent;

test('events carrying remaining time update only their own session, in place', () => {
  const cases: [AdminEvent, Partial<Session>][] = [
    [ev('session:tick', { mac: A, remainingSecs: 599, dataUsed: 2048 }), { remainingSecs: 599, dataUsedBytes: 2048, isPaused: false }],
    [ev('session:extend', { mac: A, remainingSecs: 4200 }), { remainingSecs: 4200, isPaused: false }],
    [ev('session:pause', { mac: A, remainingSecs: 590 }), { remainingSecs: 590, isPaused: true }],
  ];
  for (const [event, want] of cases) {
    const before = list();
    const { sessions, reload } = applySessionEvent(before, event);
    assert.equal(reload, false, event.event);
    assert.deepEqual(sessions[0], { ...before[0], ...want }, event.event);
    assert.equal(sessions[1], before[1], `${event.event} leaves the other session untouched`);
    assert.equal(before[0].remainingSecs, 600, `${event.event} does not mutate the old list`);
  }
  const resumed = applySessionEvent(list(), ev('session:resume', { mac: B, remainingSecs: 300 }));
  assert.equal(resumed.sessions[1].isPaused, false);
});

test('a pause keeps its reason: an away phone shows as Away until its time runs again', () => {
  const away = applySessionEvent(list(), ev('session:pause', { mac: A, remainingSecs: 590, reason: 'away' })).sessions;
  assert.equal(away[0].pauseReason, 'away');
  assert.equal(pauseBadge(away[0]), 'Away');
  const cases: [string, AdminEvent][] = [
    ['resume', ev('session:resume', { mac: A, remainingSecs: 590, reason: 'away' })],
    ['tick', ev('session:tick', { mac: A, remainingSecs: 589 })],
    ['ticks', ev('session:ticks', { ticks: [{ mac: A, remainingSecs: 589 }] })],
  ];
  for (const [name, event] of cases) {
    const running = applySessionEvent(away, event).sessions[0];
    assert.equal(running.pauseReason, '', name);
    assert.equal(pauseBadge(running), null, name);
  }
  for (const [reason, badge] of [['customer', 'paused'], ['owner', 'paused'], ['', 'paused']]) {
    const paused = applySessionEvent(list(), ev('session:pause', { mac: A, remainingSecs: 590, reason })).sessions[0];
    assert.equal(pauseBadge(paused), badge, reason);
  }
  assert.equal(pauseBadge(session(B, 300, true, 'away')), 'Away', 'as listed by the server');
});

test('kick and expire remove the session; unknown MACs change nothing', () => {
  for (const name of ['session:kick', 'session:expire']) {
    const { sessions, reload } = applySessionEvent(list(), ev(name, { mac: B, sessionId: 7 }));
    assert.deepEqual(sessions.map((s) => s.mac), [A], name);
    assert.equal(reload, false);
  }
  const before = list();
  const gone = applySessionEvent(before, ev('session:kick', { mac: 'CC:CC:CC:CC:CC:03', sessionId: 9 }));
  assert.equal(gone.sessions, before);
});

test('a new session, or a tick for a session not listed, asks for a reload', () => {
  assert.equal(applySessionEvent(list(), ev('session:start', { mac: 'CC:CC:CC:CC:CC:03', remainingSecs: 60 })).reload, true);
  assert.equal(applySessionEvent(list(), ev('session:tick', { mac: 'CC:CC:CC:CC:CC:03', remainingSecs: 59 })).reload, true);
});

test('events without a MAC or of other subjects are ignored', () => {
  const before = list();
  for (const e of [ev('session:tick', { remainingSecs: 3 }), ev('coinslot:displaced', { mac: A }), ev('coin:unclaimed', { amount: 5 })]) {
    const got = applySessionEvent(before, e);
    assert.equal(got.sessions, before);
    assert.equal(got.reload, false);
  }
});

test('one batch of ticks updates every listed session in one pass; a tick for one not listed asks for a reload', () => {
  const before = list();
  const batch = ev('session:ticks', {
    ticks: [
      { mac: A, remainingSecs: 598, dataUsed: 4096 },
      { mac: B, remainingSecs: 299, dataUsed: 0 },
      { remainingSecs: 1 },
      null,
    ],
  });
  const { sessions, reload } = applySessionEvent(before, batch);
  assert.equal(reload, false);
  assert.deepEqual(sessions[0], { ...before[0], remainingSecs: 598, dataUsedBytes: 4096, isPaused: false });
  assert.deepEqual(sessions[1], { ...before[1], remainingSecs: 299, isPaused: false });
  assert.equal(before[0].remainingSecs, 600, 'the old list is not mutated');

  const stranger = ev('session:ticks', { ticks: [{ mac: 'CC:CC:CC:CC:CC:03', remainingSecs: 59 }] });
  const unknown = applySessionEvent(before, stranger);
  assert.equal(unknown.reload, true);
  assert.equal(unknown.sessions, before);
  assert.equal(applySessionEvent(before, ev('session:ticks', { ticks: 'x' })).sessions, before);
});
