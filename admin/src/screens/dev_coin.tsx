import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../api/client';
import { NumberField, parseNumber } from '../components/form';
import { useAction } from '../components/hooks';
import { ActionNotice, Card } from '../components/ui';
import { api } from '../services';
import { t } from '../lib/i18n';

/**
 * Drops a simulated coin on a development machine. Production machines have
 * no such route: the card stays hidden there, and disappears if a coin is
 * refused with 404.
 */
export function DevCoin() {
  const [available, setAvailable] = useState(false);
  const [pesos, setPesos] = useState('5');
  const action = useAction();

  useEffect(() => {
    let live = true;
    api.devCoinAvailable().then((ok) => live && setAvailable(ok));
    return () => {
      live = false;
    };
  }, []);

  if (!available) return null;
  const amount = parseNumber(pesos);
  const drop = (n: number) =>
    action.run(
      () =>
        api.devCoin(n).catch((e) => {
          if (e instanceof ApiError && e.status === 404) setAvailable(false);
          throw e;
        }),
      t('Coin of {n} pesos sent.', { n }),
    );

  return (
    <Card title="Simulate coin (development mode)" class="dev-coin">
      <div class="inline-form">
        {[1, 5, 10, 20].map((n) => (
          <button key={n} type="button" class="btn" disabled={action.busy} onClick={() => drop(n)}>
            ₱{n}
          </button>
        ))}
        <NumberField label="Other amount" value={pesos} onValue={setPesos} />
        <button type="button" class="btn btn-primary" disabled={action.busy || amount === null || amount <= 0} onClick={() => amount && drop(amount)}>
          {t('Drop coin')}
        </button>
      </div>
      <ActionNotice action={action} />
    </Card>
  );
}
