import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keepPolling, nextPhase, type Poll, type UpdatePhase } from '../src/lib/update';

const rec = (status: string, percent: number, message = '', error?: string): Poll => ({ status, percent, message, error });
const empty = rec('', 0);

function run(polls: Poll[]): UpdatePhase[] {
  const out: UpdatePhase[] = [];
  let phase: UpdatePhase = { kind: 'idle' };
  for (const p of polls) out.push((phase = nextPhase(phase, p)));
  return out;
}

test('a full installation ends finished once the new process answers', () => {
  const phases = run([
    rec('checking', 1, 'Fetching manifest...'),
    rec('downloading', 10, 'Downloading update...'),
    rec('installing', 60, 'Installing update...'),
    rec('restarting', 90, 'Restarting service...'),
    null,
    null,
    empty,
  ]);
  assert.deepEqual(phases.map((p) => p.kind), ['running', 'running', 'running', 'restarting', 'restarting', 'restarting', 'finished']);
  assert.equal(keepPolling(phases[5]), true);
  assert.equal(keepPolling(phases[6]), false);
});

test('a restart between two polls after installing still counts as finished', () => {
  const phases = run([rec('installing', 60, 'Installing update...'), empty]);
  assert.equal(phases[1].kind, 'finished');
  const lost = run([rec('installing', 60), null, empty]);
  assert.deepEqual(lost.map((p) => p.kind), ['running', 'restarting', 'finished']);
});

test('a failure shows the error text and stops polling', () => {
  const phases = run([rec('downloading', 10), rec('error', 0, 'download returned 404', 'download returned 404')]);
  assert.deepEqual(phases[1], { kind: 'failed', message: 'download returned 404' });
  assert.equal(keepPolling(phases[1]), false);
});

test('a dropped answer early in the install is not mistaken for the restart', () => {
  const phases = run([rec('downloading', 10, 'Downloading update...'), null]);
  assert.deepEqual(phases[1], { kind: 'running', percent: 10, message: 'Downloading update...' });
  const died = run([rec('downloading', 10), empty]);
  assert.equal(died[1].kind, 'failed');
});

test('an empty record with nothing running is idle; an old result is shown as it is', () => {
  assert.deepEqual(run([empty]), [{ kind: 'idle' }]);
  assert.deepEqual(run([rec('done', 100, 'Updated to v1.2.0')]), [{ kind: 'finished', message: 'Updated to v1.2.0' }]);
});
