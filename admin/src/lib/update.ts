// Follows an installation by polling the progress record. The installer ends
// by restarting the service: the old process may answer "restarting" or
// "done", then stops answering, then the new process answers an empty record.
// This turns that sequence into what the owner should see.

import type { UpdateProgress } from '../api/types';

export type UpdatePhase =
  | { kind: 'idle' }
  | { kind: 'running'; percent: number; message: string }
  | { kind: 'restarting'; percent: number; message: string }
  | { kind: 'finished'; message: string }
  | { kind: 'failed'; message: string };

/** One poll's outcome: the record, or null when the machine did not answer. */
export type Poll = UpdateProgress | null;

const RUNNING = new Set(['checking', 'downloading', 'verifying', 'installing']);

export function nextPhase(prev: UpdatePhase, poll: Poll): UpdatePhase {
  if (poll === null) {
    // No answer while restarting is expected; elsewhere keep showing what we had.
    if (prev.kind === 'running' && prev.percent >= 60) {
      return { kind: 'restarting', percent: 90, message: 'Restarting service...' };
    }
    return prev;
  }
  const percent = Number.isFinite(poll.percent) ? poll.percent : 0;
  if (poll.status === 'error') return { kind: 'failed', message: poll.error || poll.message || 'update failed' };
  if (poll.status === 'done') return { kind: 'finished', message: poll.message };
  if (poll.status === 'restarting') return { kind: 'restarting', percent, message: poll.message };
  if (RUNNING.has(poll.status)) return { kind: 'running', percent, message: poll.message };
  // An empty record: either nothing ever ran, or the new process is up.
  if (prev.kind === 'restarting' || (prev.kind === 'running' && prev.percent >= 60)) {
    return { kind: 'finished', message: 'Service restarted with the new version.' };
  }
  if (prev.kind === 'running') {
    return { kind: 'failed', message: 'The service restarted before the update finished.' };
  }
  if (prev.kind === 'finished' || prev.kind === 'failed') return prev;
  return { kind: 'idle' };
}

/** Whether the screen should keep polling in this phase. */
export function keepPolling(phase: UpdatePhase): boolean {
  return phase.kind === 'running' || phase.kind === 'restarting';
}

// The updater's errors name the library call that failed; the owner needs to
// know what to do. [what the text contains, what the owner reads].
const FRIENDLY: [RegExp, string][] = [
  [/^There is no update server set/, 'There is no update server set, so this machine looks for no updates. A new version comes as a new package.'],
  [/resolve|couldn't connect|could not connect|connection refused|timed out|timeout|network is unreachable|no route/i,
    'The machine could not reach the update server. Check that its Internet works, then try again.'],
  [/ssl|certificate|tls/i, 'The update server could not be checked safely (its certificate was refused). Try again later.'],
  [/checksum|sha-?256|signature|verify/i, 'The downloaded update was damaged or not genuine, so it was not installed. Try again.'],
  [/no space|disk full|ENOSPC/i, 'The machine is out of storage space. Delete old backups or logs, then try again.'],
  [/404|not found/i, 'The update server has no update for this machine right now.'],
];

/** An update error as a sentence for the owner, with the machine's own words kept as the detail. */
export function friendlyUpdateError(raw: string): { text: string; detail: string } {
  const detail = raw.trim();
  const hit = FRIENDLY.find(([re]) => re.test(detail));
  return { text: hit ? hit[1] : 'The update did not work. Try again later.', detail };
}
