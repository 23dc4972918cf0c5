import { Notice } from '../components/ui';
import type { FleetStatus } from '../api/types';
import { formatDateTime } from '../lib/format';
import { t } from '../lib/i18n';

// One line on the dashboard about the link to the fleet's broker: nothing
// while it is off; whether the owner's other machines hear this one.
export function FleetLine({ fleet }: { fleet: FleetStatus | null | undefined }) {
  if (!fleet || !fleet.enabled) return null;
  const waiting = fleet.pendingEvents > 0 ? ` · ${t('{n} events waiting to be sent', { n: fleet.pendingEvents })}` : '';
  if (fleet.connected) {
    return (
      <Notice kind="info">
        <strong>{t('Fleet:')} </strong>
        {t('online as {topic}', { topic: fleet.topic })}
        {fleet.since ? ` ${t('since {time}', { time: formatDateTime(fleet.since) })}` : ''}
        {waiting}
      </Notice>
    );
  }
  return (
    <Notice kind="warning">
      <strong>{t('Fleet:')} </strong>
      {t('not connected to {broker}', { broker: fleet.broker })}
      {fleet.error ? ` (${fleet.error})` : ''}
      {waiting}. {t('Sales are kept and sent when the link is back.')}
    </Notice>
  );
}
