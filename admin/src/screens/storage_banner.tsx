import { Notice } from '../components/ui';
import type { StorageHealth } from '../api/types';
import { t } from '../lib/i18n';

// The data card's condition on the dashboard: nothing while it takes
// writes; a red banner with the server's plain sentence while it cannot.
export function StorageBanner({ storage }: { storage: StorageHealth | null | undefined }) {
  if (!storage || storage.state === 'ok') return null;
  const title = storage.state === 'full' ? 'Memory card full' : 'Memory card cannot be written';
  const freeMb = (storage.freeBytes / (1024 * 1024)).toFixed(1);
  return (
    <Notice kind="error">
      <strong>{t(title)}: </strong>
      {t(storage.message)} <span>{t('({mb} MB free)', { mb: freeMb })}</span>
    </Notice>
  );
}
