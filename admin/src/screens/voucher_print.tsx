import { useState } from 'preact/hooks';
import type { Voucher } from '../api/types';
import { CheckboxField } from '../components/form';
import { useAsync } from '../components/hooks';
import { Loader, Notice } from '../components/ui';
import { formatMinutes, formatPesos, formatSpeed } from '../lib/format';
import { Link } from '../router';
import { api } from '../services';

const PAGE = 100; // the largest page the server gives

/** Every voucher of a batch, fetched page by page (a batch holds up to 500). */
async function loadBatch(batchId: string, unusedOnly: boolean): Promise<Voucher[]> {
  const all: Voucher[] = [];
  for (let page = 1; ; page++) {
    const d = await api.vouchers.list({ page, limit: PAGE, batchId, used: unusedOnly ? 'false' : '' });
    all.push(...d.vouchers);
    if (d.vouchers.length < PAGE || all.length >= d.total) break;
  }
  // Codes in creation order read better on a sheet than newest first.
  return all.sort((a, b) => a.id - b.id);
}

/** A sheet of cut-out cards for one batch, laid out for A4 paper. */
export function VoucherPrintScreen({ params }: { params: URLSearchParams }) {
  const batchId = params.get('batch') ?? '';
  const [unusedOnly, setUnusedOnly] = useState(true);
  const vouchers = useAsync(() => (batchId ? loadBatch(batchId, unusedOnly) : Promise.resolve([])), [batchId, unusedOnly]);
  const settings = useAsync(() => api.settings.get().catch(() => ({}) as Record<string, string | number>));
  const title = String(settings.data?.portal_name ?? '') || 'Wi-Fi voucher';
  const ssid = String(settings.data?.ssid ?? '');

  return (
    <section class="print-page">
      <div class="no-print print-toolbar">
        <Link to={batchId ? `/vouchers?batch=${encodeURIComponent(batchId)}` : '/vouchers'} class="btn">
          ‹ Back
        </Link>
        <CheckboxField label="Only unused vouchers" checked={unusedOnly} onValue={setUnusedOnly} />
        <button type="button" class="btn btn-primary" onClick={() => window.print()} disabled={!vouchers.data?.length}>
          Print
        </button>
      </div>
      {!batchId && <Notice kind="error">No batch chosen.</Notice>}
      <Loader state={vouchers}>
        {(list) =>
          list.length === 0 ? (
            <p class="muted">No vouchers to print in this batch.</p>
          ) : (
            <div class="voucher-sheet">
              {list.map((v) => (
                <div class="voucher-card" key={v.id}>
                  <div class="voucher-card-title">{title}</div>
                  <div class="voucher-card-code">{v.code}</div>
                  {ssid && <div class="voucher-card-ssid">Wi-Fi: {ssid}</div>}
                  <div class="voucher-card-meta">
                    <span>{formatMinutes(v.durationMins)}{v.dataLimitMb ? ` · ${v.dataLimitMb} MB` : ''}</span>
                    <span>{formatPesos(v.pricePesos)}</span>
                  </div>
                  {v.speedLimitKbps ? <div class="voucher-card-limits">Up to {formatSpeed(v.speedLimitKbps)}</div> : null}
                  <div class="voucher-card-help">Join the Wi-Fi, open any page, enter the code.</div>
                </div>
              ))}
            </div>
          )
        }
      </Loader>
    </section>
  );
}
