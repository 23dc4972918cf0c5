// The coin log: every coin, voucher, free session and credit, filtered and
// exported; the coin box since the last collection; unclaimed coins handed
// to a phone; coins kept for a phone credited or handed back; collections
// recorded and compared with what the machine took.

import { useState } from 'preact/hooks';
import type { CoinCollection, CoinLogEntry, CoinLogFilter, CoinLogType } from '../api/types';
import { Modal } from '../components/dialog';
import { Form, NumberField, parseNumber, SelectField, TextField } from '../components/form';
import { useAction, useAsync, useListAction } from '../components/hooks';
import { DataTable, Pager, type Column } from '../components/table';
import { ActionNotice, Card, Loader, Page, RowButton, Stat } from '../components/ui';
import { saveBlob } from '../lib/download';
import { formatDateTime, formatMinutes, formatPesos, normalizeMac } from '../lib/format';
import { api } from '../services';
import { t } from '../lib/i18n';

const LIMIT = 25;

const TYPE_LABELS: Record<CoinLogType, string> = {
  coin: 'Coin',
  voucher: 'Voucher',
  free: 'Free time',
  unclaimed: 'Unclaimed coin',
  manual: 'Credited by you',
  held: 'Kept for the phone',
  refund: 'Refunded',
};

const columns: Column<CoinLogEntry>[] = [
  { title: 'Time', render: (e) => formatDateTime(e.time) },
  { title: 'Type', render: (e) => t(TYPE_LABELS[e.type] ?? e.type) },
  { title: 'Phone', render: (e) => (e.mac ? <code>{e.mac}</code> : '—') },
  { title: 'Pesos', class: 'num', render: (e) => formatPesos(e.pesos) },
  { title: 'Bought', class: 'num', render: (e) => (e.minutes > 0 ? (e.dataMb > 0 ? `${e.dataMb} MB · ` : '') + formatMinutes(e.minutes) : '—') },
  { title: 'Slot', render: (e) => e.unit || t('Main') },
];

const collectionColumns: Column<CoinCollection>[] = [
  { title: 'Collected', render: (c) => formatDateTime(c.collectedAt) },
  { title: 'Box', render: (c) => c.unit ?? t('Main') },
  { title: 'Expected', class: 'num', render: (c) => formatPesos(c.expectedPesos) },
  { title: 'Counted', class: 'num', render: (c) => (c.countedPesos === null ? '—' : formatPesos(c.countedPesos)) },
  {
    title: 'Difference',
    class: 'num',
    render: (c) => (c.differencePesos === null ? '—' : <span class={c.differencePesos < 0 ? 'bad' : ''}>{formatPesos(c.differencePesos)}</span>),
  },
];

const DATE = /^\d{4}-\d{2}-\d{2}$/;

export function CoinLogScreen() {
  const [filter, setFilter] = useState<CoinLogFilter>({});
  const [page, setPage] = useState(1);
  const log = useAsync(() => api.coinLog.list(filter, page, LIMIT), [filter, page]);
  const box = useAsync(() => api.collections.list());
  const reloadAll = () => {
    log.reload();
    box.reload();
  };
  const action = useListAction(reloadAll);
  const exports = useAction();
  const [dialog, setDialog] = useState<'credit' | 'collect' | null>(null);
  // The box being collected: a unit's name, or '' for the machine's own.
  const [collecting, setCollecting] = useState('');

  const setMember = (key: keyof CoinLogFilter, value: string) => {
    setPage(1);
    setFilter((f) => ({ ...f, [key]: value }));
  };
  const dateError = (v: string | undefined) => (v && !DATE.test(v) ? 'Use YYYY-MM-DD.' : null);
  const filterOk = !dateError(filter.from) && !dateError(filter.to) && (!filter.mac || normalizeMac(filter.mac) !== null);
  const exportCsv = (what: 'log' | 'sales' | 'collections') =>
    exports.run(async () => {
      const { blob, filename } =
        what === 'log' ? await api.coinLog.csv(filter) : what === 'sales' ? await api.salesCsv(filter.from ?? '', filter.to ?? '') : await api.collections.csv();
      saveBlob(blob, filename ?? `${what}.csv`);
    }, t('Download started.'));

  return (
    <Page title="Coin log">
      <ActionNotice action={action} />
      <ActionNotice action={exports} />
      <Loader state={box}>
        {(b) => (
          <Card title="Coin box">
            <div class="stats">
              <Stat
                label="In the box since last collection"
                value={formatPesos(b.coinBox.pesosSinceCollection)}
                sub={b.coinBox.lastCollectedAt ? t('since {time}', { time: formatDateTime(b.coinBox.lastCollectedAt) }) : t('no collection yet')}
              />
              <Stat label="Unclaimed coins" value={formatPesos(b.coinBox.unclaimedPesos)} sub="dropped with no phone holding the slot" />
            </div>
            <div class="row-buttons">
              <button type="button" class="btn btn-primary" onClick={() => { setCollecting(''); setDialog('collect'); }}>
                {t('Coin box collected')}
              </button>
              <button type="button" class="btn" disabled={b.coinBox.unclaimedPesos <= 0} onClick={() => setDialog('credit')}>
                {t('Credit unclaimed coins')}
              </button>
            </div>
            {(b.coinBox.units ?? []).map((u) => (
              <div class="unit-box" key={u.unit}>
                <Stat
                  label={t('{unit}: in its box', { unit: u.unit })}
                  value={formatPesos(u.pesosSinceCollection)}
                  sub={u.lastCollectedAt ? t('since {time}', { time: formatDateTime(u.lastCollectedAt) }) : t('no collection yet')}
                />
                <button type="button" class="btn" onClick={() => { setCollecting(u.unit); setDialog('collect'); }}>
                  {t('{unit} box collected', { unit: u.unit })}
                </button>
              </div>
            ))}
            {b.collections.length > 0 && (
              <DataTable columns={collectionColumns} rows={b.collections.slice(0, 5)} rowKey={(c) => c.id} empty="" />
            )}
          </Card>
        )}
      </Loader>

      <Card title="Transactions">
        <div class="filters">
          <TextField label="From" placeholder="YYYY-MM-DD" value={filter.from ?? ''} error={dateError(filter.from)} onValue={(v) => setMember('from', v.trim())} />
          <TextField label="To" placeholder="YYYY-MM-DD" value={filter.to ?? ''} error={dateError(filter.to)} onValue={(v) => setMember('to', v.trim())} />
          <TextField label="Phone (MAC)" value={filter.mac ?? ''} autocapitalize="characters" onValue={(v) => setMember('mac', v.trim())} />
          <SelectField
            label="Type"
            value={(filter.type ?? '') as CoinLogType | ''}
            options={[['', 'All'], ...(Object.entries(TYPE_LABELS) as [CoinLogType, string][])]}
            onValue={(v) => setMember('type', v)}
          />
        </div>
        {filterOk ? (
          <Loader state={log}>
            {(d) => (
              <>
                <p class="muted">{t('{n} entries · {pesos}', { n: d.total, pesos: formatPesos(d.totalPesos) })}</p>
                <DataTable
                  columns={columns}
                  rows={d.entries}
                  rowKey={(e) => `${e.type}-${e.time}-${e.mac}`}
                  empty="Nothing in this period."
                  actions={(e) => (e.type === 'held' ? <HeldActions mac={e.mac} pesos={e.pesos} action={action} /> : null)}
                />
                <Pager page={d.page} limit={d.limit} total={d.total} onPage={setPage} />
              </>
            )}
          </Loader>
        ) : (
          <p class="muted">{t('Fix the filter to see the log.')}</p>
        )}
        <div class="row-buttons">
          <button type="button" class="btn" disabled={!filterOk || exports.busy} onClick={() => exportCsv('log')}>
            {t('Download log (CSV)')}
          </button>
          <button type="button" class="btn" disabled={!filterOk || exports.busy} onClick={() => exportCsv('sales')}>
            {t('Daily sales (CSV)')}
          </button>
          <button type="button" class="btn" disabled={exports.busy} onClick={() => exportCsv('collections')}>
            {t('Collections (CSV)')}
          </button>
        </div>
      </Card>

      {dialog === 'credit' && (
        <CreditDialog
          onClose={() => setDialog(null)}
          onCredit={(mac) =>
            action.perform(null, () => api.coinLog.creditUnclaimed(mac), (r) => t('Unclaimed coins credited to {mac}: {time}.', { mac: r.mac, time: formatMinutes(r.durationMins) })).then(() => setDialog(null))
          }
        />
      )}
      {dialog === 'collect' && (
        <CollectDialog
          onClose={() => setDialog(null)}
          onCollect={(counted) =>
            action
              .perform(null, () => api.collections.record(counted, collecting), (c) =>
                c.differencePesos === null
                  ? t('Collection recorded: {expected} expected.', { expected: formatPesos(c.expectedPesos) })
                  : c.differencePesos === 0
                    ? t('Collection recorded: the box holds exactly {expected}.', { expected: formatPesos(c.expectedPesos) })
                    : t(c.differencePesos > 0 ? 'Collection recorded: {expected} expected, {counted} counted (over by {diff}).' : 'Collection recorded: {expected} expected, {counted} counted (short by {diff}).', {
                        expected: formatPesos(c.expectedPesos),
                        counted: formatPesos(c.countedPesos ?? 0),
                        diff: formatPesos(Math.abs(c.differencePesos)),
                      }),
              )
              .then(() => setDialog(null))
          }
        />
      )}
    </Page>
  );
}

// Coins a phone dropped that bought nothing yet (too few for any rate): the
// owner gives the phone the time anyway, or hands the coins back.
function HeldActions({ mac, pesos, action }: { mac: string; pesos: number; action: ReturnType<typeof useListAction> }) {
  const credit = () =>
    action.perform(
      { title: 'Credit kept coins', message: t('Give {mac} its kept coins as time? When they are too few for any rate, the phone gets your cheapest rate.', { mac }), confirmText: 'Credit' },
      () => api.coinLog.creditHeld(mac),
      (r) => t('Kept coins credited to {mac}: {what}.', { mac: r.mac, what: `${r.dataMb > 0 ? `${r.dataMb} MB · ` : ''}${formatMinutes(r.durationMins)}` }),
    );
  const refund = () =>
    action.perform(
      { title: 'Refund kept coins', message: t("Hand {mac}'s kept coins back? Take them out of the coin box; they leave its count.", { mac }), confirmText: 'Refund', danger: true },
      () => api.coinLog.refundHeld(mac),
      (r) => t('{pesos} refunded to {mac}.', { pesos: formatPesos(r.pesos), mac: r.mac }),
    );
  return (
    <div class="row-actions" aria-label={t('Kept {pesos}', { pesos: formatPesos(pesos) })}>
      <RowButton label="Credit" disabled={action.busy} onClick={credit} />
      <RowButton label="Refund" danger disabled={action.busy} onClick={refund} />
    </div>
  );
}

function CreditDialog({ onClose, onCredit }: { onClose: () => void; onCredit: (mac: string) => void }) {
  const [mac, setMac] = useState('');
  const normalized = normalizeMac(mac);
  return (
    <Modal title="Credit unclaimed coins" onClose={onClose}>
      <p class="muted">{t('Every unclaimed coin becomes time for this phone, as if it had held the slot.')}</p>
      <Form onSubmit={() => normalized && onCredit(normalized)} disabled={!normalized} submitText="Credit" extraButtons={<button type="button" class="btn" onClick={onClose}>{t('Cancel')}</button>}>
        <TextField label="Phone (MAC)" value={mac} autocapitalize="characters" error={mac && !normalized ? 'Not a MAC address.' : null} onValue={setMac} />
      </Form>
    </Modal>
  );
}

function CollectDialog({ onClose, onCollect }: { onClose: () => void; onCollect: (counted: number | null) => void }) {
  const [counted, setCounted] = useState('');
  const value = counted.trim() === '' ? null : parseNumber(counted);
  const bad = counted.trim() !== '' && (value === null || value < 0);
  return (
    <Modal title="Coin box collected" onClose={onClose}>
      <p class="muted">{t('Records that you emptied the box now. Enter what you counted to compare it with what the machine took.')}</p>
      <Form onSubmit={() => onCollect(value)} disabled={bad} submitText="Record collection" extraButtons={<button type="button" class="btn" onClick={onClose}>{t('Cancel')}</button>}>
        <NumberField label="Counted pesos (optional)" inputMode="decimal" value={counted} error={bad ? 'Enter an amount in pesos.' : null} onValue={setCounted} />
      </Form>
    </Modal>
  );
}
