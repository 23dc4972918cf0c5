import { useState } from 'preact/hooks';
import type { TimerRate, TimerRateInput } from '../api/types';
import { Modal } from '../components/dialog';
import { CheckboxField, Form, NumberField, parseNumber, parseWhole, TextField } from '../components/form';
import { useAction, useAsync, useListAction } from '../components/hooks';
import { DataTable, type Column } from '../components/table';
import { ActionNotice, Badge, Loader, Page, RowButton } from '../components/ui';
import { formatMinutes, formatPesos, formatSpeed } from '../lib/format';
import { changedRate } from '../lib/rates';
import { api } from '../services';
import { t } from '../lib/i18n';

const columns: Column<TimerRate>[] = [
  { title: 'Price', class: 'num', render: (r) => formatPesos(r.amountPesos) },
  { title: 'Sells', render: (r) => (r.dataLimitMb ? t('{mb} MB for {time}', { mb: r.dataLimitMb, time: formatMinutes(r.durationMins) }) : formatMinutes(r.durationMins)) },
  { title: 'Speed', render: (r) => formatSpeed(r.speedLimitKbps) },
  {
    title: 'Status',
    render: (r) => (
      <>
        <Badge kind={r.isActive ? 'ok' : 'muted'}>{r.isActive ? t('active') : t('inactive')}</Badge>{' '}
        {r.isPromo && <Badge kind="warn">{r.promoLabel || t('promo')}</Badge>}
      </>
    ),
  },
  { title: 'Order', class: 'num', render: (r) => r.sortOrder },
];

export function RatesScreen() {
  const state = useAsync(() => api.rates.list());
  const action = useListAction(state.reload);
  const [editing, setEditing] = useState<TimerRate | 'new' | null>(null);

  const remove = (r: TimerRate) =>
    action.perform(
      { title: 'Delete rate', message: t('Delete the rate {pesos} for {time}?', { pesos: formatPesos(r.amountPesos), time: formatMinutes(r.durationMins) }), confirmText: 'Delete', danger: true },
      () => api.rates.remove(r.id),
      t('Rate deleted.'),
    );

  return (
    <Page title="Rates" actions={<button type="button" class="btn btn-primary" onClick={() => setEditing('new')}>{t('Add rate')}</button>}>
      <ActionNotice action={action} />
      <Loader state={state}>
        {(rates) => (
          <DataTable
            columns={columns}
            rows={rates}
            rowKey={(r) => r.id}
            empty="No rates: customers cannot buy time with coins."
            actions={(r) => (
              <div class="row-actions">
                <RowButton label="Edit" onClick={() => setEditing(r)} />
                <RowButton label="Delete" danger disabled={action.busy} onClick={() => remove(r)} />
              </div>
            )}
          />
        )}
      </Loader>
      {editing && (
        <RateDialog
          rate={editing === 'new' ? null : editing}
          onClose={(message) => {
            setEditing(null);
            if (message) {
              action.done(message);
              state.reload();
            }
          }}
        />
      )}
    </Page>
  );
}

const text = (v: number | null | undefined) => (v === null || v === undefined ? '' : String(v));

function RateDialog({ rate, onClose }: { rate: TimerRate | null; onClose: (message?: string) => void }) {
  const [f, setF] = useState({
    amountPesos: text(rate?.amountPesos),
    durationMins: text(rate?.durationMins),
    dataLimitMb: text(rate?.dataLimitMb),
    speedLimitKbps: text(rate?.speedLimitKbps),
    sortOrder: text(rate?.sortOrder ?? 0),
    isPromo: rate?.isPromo ?? false,
    promoLabel: rate?.promoLabel ?? '',
    isActive: rate?.isActive ?? true,
  });
  const set = <K extends keyof typeof f>(k: K) => (v: (typeof f)[K]) => setF((prev) => ({ ...prev, [k]: v }));
  const action = useAction();

  const submit = async () => {
    const body: TimerRateInput = {
      amountPesos: parseNumber(f.amountPesos) ?? 0,
      durationMins: parseWhole(f.durationMins) ?? 0,
      dataLimitMb: parseWhole(f.dataLimitMb),
      speedLimitKbps: parseWhole(f.speedLimitKbps),
      rateType: rate ? rate.rateType : 'time',
      isPromo: f.isPromo,
      promoLabel: f.promoLabel,
      sortOrder: parseWhole(f.sortOrder) ?? 0,
      isActive: f.isActive,
    };
    const saved = await action.run(() => (rate ? api.rates.update(rate.id, changedRate(rate, body)) : api.rates.create(body)));
    if (saved) onClose(rate ? t('Rate saved.') : t('Rate added.'));
  };

  return (
    <Modal title={rate ? 'Edit rate' : 'New rate'} onClose={() => onClose()}>
      <Form onSubmit={submit} busy={action.busy} submitText={rate ? 'Save' : 'Add'} extraButtons={<button type="button" class="btn" onClick={() => onClose()}>{t('Cancel')}</button>}>
        <div class="grid-2">
          <NumberField label="Price (pesos)" value={f.amountPesos} onValue={set('amountPesos')} />
          <NumberField label="Minutes" inputMode="numeric" value={f.durationMins} onValue={set('durationMins')} hint={parseNumber(f.durationMins) ? formatMinutes(parseNumber(f.durationMins)!) : undefined} />
          <NumberField label="Data (MB)" inputMode="numeric" placeholder="none: sells time" value={f.dataLimitMb} onValue={set('dataLimitMb')} hint="With MB the rate sells data, usable for the minutes" />
          <NumberField label="Speed limit (kbit/s)" inputMode="numeric" placeholder="none" value={f.speedLimitKbps} onValue={set('speedLimitKbps')} />
          <NumberField label="Display order" inputMode="numeric" value={f.sortOrder} onValue={set('sortOrder')} />
          <TextField label="Promo label" value={f.promoLabel} onValue={set('promoLabel')} />
        </div>
        <CheckboxField label="Promo" checked={f.isPromo} onValue={set('isPromo')} />
        <CheckboxField label="Active" checked={f.isActive} onValue={set('isActive')} />
        {rate && <p class="field-hint">{t('An empty limit means none. Untick Active to take the rate off sale and keep it.')}</p>}
      </Form>
      <ActionNotice action={action} />
    </Modal>
  );
}
