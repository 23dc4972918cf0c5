import { useState } from 'preact/hooks';
import type { VoucherBatch } from '../api/types';
import { CheckboxField } from '../components/form';
import { useAsync } from '../components/hooks';
import { Loader, Notice } from '../components/ui';
import { formatMinutes, formatPesos, formatSpeed } from '../lib/format';
import { Link } from '../router';
import { api } from '../services';
import { batchLabel } from './vouchers';
import { t } from '../lib/i18n';

/** A QR code drawn by the server, as a picture (its SVG never runs as markup). */
function QrPicture({ svg, label }: { svg: string; label: string }) {
  return <img class="voucher-qr" src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`} alt={label} />;
}

/** A sheet of cut-out cards for one batch, laid out for A4 paper. */
export function VoucherPrintScreen({ params }: { params: URLSearchParams }) {
  const batchId = params.get('batch') ?? '';
  const [unusedOnly, setUnusedOnly] = useState(true);
  const sheet = useAsync(
    () => (batchId ? api.vouchers.cards(batchId, unusedOnly) : Promise.resolve(null)),
    [batchId, unusedOnly],
  );
  const settings = useAsync(() => api.settings.get().catch(() => ({}) as Record<string, string | number>));
  const batches = useAsync(() => api.vouchers.batches().catch(() => [] as VoucherBatch[]));
  const batch = batches.data?.find((b) => b.batchId === batchId);
  const title = String(settings.data?.portal_name ?? '') || t('Wi-Fi voucher');

  return (
    <section class="print-page">
      <div class="no-print print-toolbar">
        <Link to={batchId ? `/vouchers?batch=${encodeURIComponent(batchId)}` : '/vouchers'} class="btn">
          ‹ {t('Back')}
        </Link>
        <CheckboxField label="Only unused vouchers" checked={unusedOnly} onValue={setUnusedOnly} />
        <button type="button" class="btn btn-primary" onClick={() => window.print()} disabled={!sheet.data?.cards.length}>
          {t('Print')}
        </button>
      </div>
      {batch && <h2 class="no-print print-batch">{batchLabel(batch)}</h2>}
      {!batchId && <Notice kind="error">{t('No batch chosen. Pick one on the Vouchers page.')}</Notice>}
      <Loader state={sheet}>
        {(d) =>
          !d || d.cards.length === 0 ? (
            <p class="muted">{t('No vouchers to print in this batch.')}</p>
          ) : (
            <div class="voucher-sheet">
              {d.cards.map((v) => (
                <div class="voucher-card" key={v.id}>
                  <div class="voucher-card-title">{title}</div>
                  <div class="voucher-card-code">{v.code}</div>
                  <div class="voucher-card-meta">
                    <span>{formatMinutes(v.durationMins)}{v.dataLimitMb ? ` · ${v.dataLimitMb} MB` : ''}</span>
                    <span>{formatPesos(v.pricePesos)}</span>
                  </div>
                  {v.speedLimitKbps ? <div class="voucher-card-limits">{t('Up to {speed}', { speed: formatSpeed(v.speedLimitKbps) })}</div> : null}
                  <div class="voucher-card-qrs">
                    {d.wifiQr && (
                      <figure>
                        <QrPicture svg={d.wifiQr} label={t('Join the Wi-Fi {ssid}', { ssid: d.ssid })} />
                        <figcaption>1. {t('Join the Wi-Fi')}</figcaption>
                      </figure>
                    )}
                    <figure>
                      <QrPicture svg={v.qr} label={t('Use voucher {code}', { code: v.code })} />
                      <figcaption>
                        {d.wifiQr ? '2. ' : ''}
                        {t('Use the voucher')}
                      </figcaption>
                    </figure>
                  </div>
                  {d.ssid && <div class="voucher-card-ssid">Wi-Fi: {d.ssid}</div>}
                  <div class="voucher-card-help">
                    {t('Scan, or join the Wi-Fi, open')} <b class="voucher-card-portal">{d.portal}</b> {t('and enter the code.')}
                  </div>
                </div>
              ))}
            </div>
          )
        }
      </Loader>
    </section>
  );
}
