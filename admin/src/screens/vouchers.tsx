import { useState } from 'preact/hooks';
import type { GenerateVouchersResult, Voucher } from '../api/types';
import { Form, NumberField, parseNumber, parseWhole, SelectField, TextField } from '../components/form';
import { useAction, useAsync, useListAction } from '../components/hooks';
import { DataTable, Pager, type Column } from '../components/table';
import { ActionNotice, Badge, Card, Loader, Page, RowButton } from '../components/ui';
import { formatDateTime, formatMinutes, formatPesos, formatSpeed } from '../lib/format';
import { Link, navigate } from '../router';
import { api } from '../services';

const LIMIT = 25;
type UsedFilter = '' | 'false' | 'true';

/** A revoked voucher is one marked used without a device. */
export function voucherState(v: Voucher): { label: string; kind: 'ok' | 'muted' | 'bad' } {
  if (!v.isUsed) return { label: 'unused', kind: 'ok' };
  return v.usedByMac ? { label: `used by ${v.usedByMac}`, kind: 'muted' } : { label: 'revoked', kind: 'bad' };
}

export const printPath = (batchId: string) => `/vouchers/print?batch=${encodeURIComponent(batchId)}`;

const columns: Column<Voucher>[] = [
  { title: 'Code', render: (v) => <code class="code">{v.code}</code> },
  { title: 'Time', render: (v) => formatMinutes(v.durationMins) },
  { title: 'Price', class: 'num', render: (v) => formatPesos(v.pricePesos) },
  {
    title: 'Status',
    render: (v) => {
      const s = voucherState(v);
      return (
        <>
          <Badge kind={s.kind}>{s.label}</Badge>
          {v.usedAt && <div class="muted">{formatDateTime(v.usedAt)}</div>}
        </>
      );
    },
  },
  {
    title: 'Batch',
    render: (v) =>
      v.batchId ? (
        <Link to={`/vouchers?batch=${encodeURIComponent(v.batchId)}`} class="batch-id" title={v.batchId}>
          {v.batchId.slice(0, 8)}
        </Link>
      ) : (
        '—'
      ),
  },
  { title: 'Created', render: (v) => formatDateTime(v.createdAt) },
];

export function VouchersScreen({ params }: { params: URLSearchParams }) {
  const batchId = params.get('batch') ?? '';
  const [used, setUsed] = useState<UsedFilter>('');
  const [page, setPage] = useState(1);
  const state = useAsync(() => api.vouchers.list({ page, limit: LIMIT, used, batchId }), [page, used, batchId]);
  const action = useListAction(state.reload);
  const [batch, setBatch] = useState<GenerateVouchersResult | null>(null);

  const revoke = (v: Voucher) =>
    action.perform({ title: 'Revoke voucher', message: `Revoke ${v.code}? It can no longer be redeemed.`, confirmText: 'Revoke', danger: true }, () => api.vouchers.revoke(v.id), `Voucher ${v.code} revoked.`);

  return (
    <Page title="Vouchers">
      <GenerateCard
        onGenerated={(r) => {
          setBatch(r);
          setPage(1);
          state.reload();
        }}
      />
      {batch && (
        <Card title={`Batch of ${batch.count} created`} class="batch-done">
          <p>
            <code class="batch-id">{batch.batchId}</code>
          </p>
          <div class="row-actions">
            <button type="button" class="btn btn-primary" onClick={() => navigate(printPath(batch.batchId))}>
              Print cards
            </button>
            <Link to={`/vouchers?batch=${encodeURIComponent(batch.batchId)}`} class="btn">
              List this batch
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
            onValue={(id) => {
              setPage(1);
              navigate(id ? `/vouchers?batch=${encodeURIComponent(id)}` : '/vouchers');
            }}
          />
        </div>
        {batchId && (
          <p>
            <Link to={printPath(batchId)} class="btn">
              Print this batch
            </Link>
          </p>
        )}
        <ActionNotice action={action} />
        <Loader state={state}>
          {(d) => (
            <>
              <DataTable
                columns={columns}
                rows={d.vouchers}
                rowKey={(v) => v.id}
                empty="No vouchers match."
                actions={(v) => !v.isUsed && <RowButton label="Revoke" danger disabled={action.busy} onClick={() => revoke(v)} />}
              />
              <Pager page={d.page} limit={d.limit} total={d.total} onPage={setPage} />
            </>
          )}
        </Loader>
      </Card>
    </Page>
  );
}

function BatchFilter({ value, onValue }: { value: string; onValue: (id: string) => void }) {
  const [text, setText] = useState(value);
  return (
    <form
      class="inline-form"
      onSubmit={(e) => {
        e.preventDefault();
        onValue(text.trim());
      }}
    >
      <TextField label="Batch" placeholder="batch id" value={text} onValue={setText} />
      <button type="submit" class="btn">
        Filter
      </button>
      {value && (
        <button
          type="button"
          class="btn"
          onClick={() => {
            setText('');
            onValue('');
          }}
        >
          Clear
        </button>
      )}
    </form>
  );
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
      (r) => `${r.count} vouchers generated.`,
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
