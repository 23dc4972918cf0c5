import { useState } from 'preact/hooks';
import type { GenerateVouchersResult, Voucher, VoucherBatch } from '../api/types';
import { Form, NumberField, parseNumber, parseWhole, SelectField } from '../components/form';
import { useAction, useAsync, useListAction } from '../components/hooks';
import { Pager } from '../components/table';
import { ActionNotice, Badge, Card, Loader, Page, RowButton } from '../components/ui';
import { formatDateTime, formatMinutes, formatPesos, formatSpeed } from '../lib/format';
import { Link, navigate } from '../router';
import { api } from '../services';
import { t } from '../lib/i18n';

const LIMIT = 25;
type UsedFilter = '' | 'false' | 'true';

/** A revoked voucher is one marked used without a device. */
export function voucherState(v: Voucher): { label: string; kind: 'ok' | 'muted' | 'bad' } {
  if (!v.isUsed) return { label: t('unused'), kind: 'ok' };
  return v.usedByMac ? { label: t('used by {mac}', { mac: v.usedByMac }), kind: 'muted' } : { label: t('revoked'), kind: 'bad' };
}

export const printPath = (batchId: string) => `/vouchers/print?batch=${encodeURIComponent(batchId)}`;

/** A batch's name: when it was made and what it holds ("2026-12-16 · 12 × ₱10.00 · 1 h"). */
export function batchName(b: Omit<VoucherBatch, 'unused' | 'batchId'>): string {
  const data = b.dataLimitMb ? ` · ${b.dataLimitMb} MB` : '';
  return `${formatDateTime(b.createdAt).slice(0, 10)} · ${b.count} × ${formatPesos(b.pricePesos)} · ${formatMinutes(b.durationMins)}${data}`;
}

/** The name and how many are left: "2026-12-16 · 12 × ₱10.00 · 1 h (9 unused)". */
export function batchLabel(b: VoucherBatch): string {
  return `${batchName(b)} ${t('({n} unused)', { n: b.unused })}`;
}

/** The name of a batch just made, from its vouchers. */
function generatedName(r: GenerateVouchersResult): string {
  const first = r.vouchers[0];
  if (!first) return t('{n} vouchers', { n: r.count });
  return batchName({ ...first, count: r.count });
}

/** Vouchers as short rows: a dozen of them fit on one phone screen. */
function VoucherList({ rows, busy, onRevoke }: { rows: Voucher[]; busy: boolean; onRevoke: (v: Voucher) => void }) {
  if (rows.length === 0) return <p class="muted empty">{t('No vouchers match.')}</p>;
  return (
    <ul class="voucher-list">
      {rows.map((v) => {
        const st = voucherState(v);
        return (
          <li key={v.id}>
            <code class="code">{v.code}</code>
            <span class="voucher-what">
              {formatMinutes(v.durationMins)}
              {v.dataLimitMb ? ` · ${v.dataLimitMb} MB` : ''} · {formatPesos(v.pricePesos)}
            </span>
            <span class="voucher-state">
              <Badge kind={st.kind}>{st.label}</Badge>
              {v.usedAt && <small class="muted"> {formatDateTime(v.usedAt)}</small>}
            </span>
            {!v.isUsed && <RowButton label="Revoke" danger disabled={busy} onClick={() => onRevoke(v)} />}
          </li>
        );
      })}
    </ul>
  );
}

export function VouchersScreen({ params }: { params: URLSearchParams }) {
  const batchId = params.get('batch') ?? '';
  const [used, setUsed] = useState<UsedFilter>('');
  const [page, setPage] = useState(1);
  const state = useAsync(() => api.vouchers.list({ page, limit: LIMIT, used, batchId }), [page, used, batchId]);
  const action = useListAction(state.reload);
  const [batch, setBatch] = useState<GenerateVouchersResult | null>(null);
  const [version, setVersion] = useState(0);
  const batches = useAsync(() => api.vouchers.batches(), [version]);

  const revoke = (v: Voucher) =>
    action.perform(
      { title: 'Revoke voucher', message: t('Revoke {code}? It can no longer be redeemed.', { code: v.code }), confirmText: 'Revoke', danger: true },
      () => api.vouchers.revoke(v.id),
      t('Voucher {code} revoked.', { code: v.code }),
    );

  return (
    <Page title="Vouchers">
      <GenerateCard
        onGenerated={(r) => {
          setBatch(r);
          setVersion((n) => n + 1);
          setPage(1);
          state.reload();
        }}
      />
      {batch && (
        <Card title={t('Batch of {n} created', { n: batch.count })} class="batch-done">
          <p class="batch-name" data-batch={batch.batchId}>
            {generatedName(batch)}
          </p>
          <div class="row-actions">
            <button type="button" class="btn btn-primary" onClick={() => navigate(printPath(batch.batchId))}>
              {t('Print cards')}
            </button>
            <Link to={`/vouchers?batch=${encodeURIComponent(batch.batchId)}`} class="btn">
              {t('List this batch')}
            </Link>
          </div>
        </Card>
      )}
      <Card title="Vouchers">
        <div class="filters">
          <SelectField<UsedFilter>
            label="Show"
            value={used}
            options={[
              ['', 'All'],
              ['false', 'Unused'],
              ['true', 'Used or revoked'],
            ]}
            onValue={(v) => {
              setUsed(v);
              setPage(1);
            }}
          />
          <BatchFilter
            value={batchId}
            batches={batches.data ?? []}
            onValue={(id) => {
              setPage(1);
              navigate(id ? `/vouchers?batch=${encodeURIComponent(id)}` : '/vouchers');
            }}
          />
        </div>
        {batchId && (
          <p>
            <Link to={printPath(batchId)} class="btn">
              {t('Print this batch')}
            </Link>
          </p>
        )}
        <ActionNotice action={action} />
        <Loader state={state}>
          {(d) => (
            <>
              <VoucherList rows={d.vouchers} busy={action.busy} onRevoke={revoke} />
              <Pager page={d.page} limit={d.limit} total={d.total} onPage={setPage} />
            </>
          )}
        </Loader>
      </Card>
      <BatchesCard batches={batches.data ?? []} />
    </Page>
  );
}

/** Every recent batch by its name, each ready to print again. */
function BatchesCard({ batches }: { batches: VoucherBatch[] }) {
  if (batches.length === 0) return null;
  return (
    <Card title="Batches">
      <ul class="batch-list">
        {batches.map((b) => (
          <li key={b.batchId}>
            <span>{batchLabel(b)}</span>
            <Link to={printPath(b.batchId)} class="btn btn-small" aria-label={t('Print {batch}', { batch: batchName(b) })}>
              {t('Print')}
            </Link>
          </li>
        ))}
      </ul>
    </Card>
  );
}

/** The batches to choose from, by their names. */
function BatchFilter({ value, batches: list, onValue }: { value: string; batches: VoucherBatch[]; onValue: (id: string) => void }) {
  const options: [string, string][] = [['', 'All batches'], ...list.map((b): [string, string] => [b.batchId, batchLabel(b)])];
  // A batch from a link that is older than the list still shows as chosen.
  if (value && !list.some((b) => b.batchId === value)) options.push([value, 'An older batch']);
  return <SelectField label="Batch" value={value} options={options} onValue={onValue} />;
}

function GenerateCard({ onGenerated }: { onGenerated: (r: GenerateVouchersResult) => void }) {
  const [f, setF] = useState({ count: '10', durationMins: '60', pricePesos: '10', dataLimitMb: '', speedLimitKbps: '' });
  const set = (k: keyof typeof f) => (v: string) => setF((prev) => ({ ...prev, [k]: v }));
  const action = useAction();
  const mins = parseNumber(f.durationMins);
  const speed = parseNumber(f.speedLimitKbps);

  const submit = async () => {
    const r = await action.run(
      () =>
        api.vouchers.generate({
          count: parseWhole(f.count) ?? 0,
          durationMins: parseWhole(f.durationMins) ?? 0,
          pricePesos: parseNumber(f.pricePesos) ?? 0,
          dataLimitMb: parseWhole(f.dataLimitMb),
          speedLimitKbps: parseWhole(f.speedLimitKbps),
        }),
      (r) => t('{n} vouchers generated.', { n: r.count }),
    );
    if (r) onGenerated(r);
  };

  return (
    <Card title="Generate vouchers">
      <Form onSubmit={submit} busy={action.busy} submitText="Generate">
        <div class="grid-3">
          <NumberField label="How many (1–500)" inputMode="numeric" value={f.count} onValue={set('count')} />
          <NumberField label="Minutes each" inputMode="numeric" value={f.durationMins} onValue={set('durationMins')} hint={mins ? formatMinutes(mins) : undefined} />
          <NumberField label="Price (pesos)" value={f.pricePesos} onValue={set('pricePesos')} />
          <NumberField label="Data limit (MB)" inputMode="numeric" placeholder="none" value={f.dataLimitMb} onValue={set('dataLimitMb')} />
          <NumberField label="Speed limit (kbit/s)" inputMode="numeric" placeholder="none" value={f.speedLimitKbps} onValue={set('speedLimitKbps')} hint={speed ? formatSpeed(speed) : undefined} />
        </div>
      </Form>
      <ActionNotice action={action} />
    </Card>
  );
}
