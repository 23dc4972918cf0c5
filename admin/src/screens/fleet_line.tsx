import { Notice } from '../components/ui';
import type { FleetStatus } from '../api/types';
import { formatDateTime } from '../lib/format';

// One line on the dashboard about the link to the fleet's broker: nothing
// while it is off; whether the owner's other machines hear this one.
export function FleetLine({ fleet }: { fleet: FleetStatus | null | undefined }) {
  if (!fleet || !fleet.enabled) return null;
  const waiting = fleet.pendingEvents > 0 ? ` · ${fleet.pendingEvents} events waiting to be sent` : '';
  if (fleet.connected) {
    return (
      <Notice kind="info">
        <strong>Fleet: </strong>online as {fleet.topic}
        {fleet.since ? ` since ${formatDateTime(fleet.since)}` : ''}
        {waiting}
      </Notice>
    );
  }
  return (
    <Notice kind="warning">
      <strong>Fleet: </strong>not connected to {fleet.broker}
      {fleet.error ? ` (${fleet.error})` : ''}
      {waiting}. Sales are kept and sent when the link is back.
    </Notice>
  );
}
