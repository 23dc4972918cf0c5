// Bar chart drawn as inline SVG: no chart library to download on a slow link.

import type { ChartPoint } from '../lib/sales';
import { formatPesos } from '../lib/format';
import { t } from '../lib/i18n';

const W = 320;
const H = 160;
const PAD_TOP = 14;
const PAD_BOTTOM = 20;

/** A bar's amount in at most four characters: 950, 1.2k, 12k, 1.3M. */
export function compactPesos(value: number): string {
  const v = Math.round(value);
  if (v < 1000) return String(v);
  if (v < 10_000) return `${Number((v / 1000).toFixed(1))}k`;
  if (v < 1_000_000) return `${Math.round(v / 1000)}k`;
  return `${Number((v / 1_000_000).toFixed(1))}M`;
}

// The width of one character of the 9-unit labels, in the chart's units.
const CHAR_W = 5.6;

/** Every n-th label, so that labels never crowd on a phone. */
function labelStep(count: number): number {
  return Math.max(1, Math.ceil(count / 10));
}

export function BarChart({ points, title }: { points: ChartPoint[]; title: string }) {
  if (points.length === 0) return <p class="muted">{t('No sales yet.')}</p>;
  const max = Math.max(...points.map((p) => p.income), 0);
  const slot = W / points.length;
  const barW = Math.max(1, slot * 0.7);
  const plotH = H - PAD_TOP - PAD_BOTTOM;
  const step = labelStep(points.length);
  return (
    <svg class="chart" viewBox={`0 0 ${W} ${H}`} role="img" aria-label={title}>
      <line x1="0" x2={W} y1={H - PAD_BOTTOM} y2={H - PAD_BOTTOM} class="chart-axis" />
      {points.map((p, i) => {
        const h = max > 0 ? (p.income / max) * plotH : 0;
        const x = i * slot + (slot - barW) / 2;
        const y = H - PAD_BOTTOM - h;
        return (
          <g key={p.key}>
            <rect x={x} y={y} width={barW} height={h} class="chart-bar">
              <title>{t('{day}: {pesos}, {n} sessions', { day: p.key, pesos: formatPesos(p.income), n: p.sessions })}</title>
            </rect>
            {p.income > 0 && compactPesos(p.income).length * CHAR_W < slot - 2 && (
              <text x={x + barW / 2} y={y - 3} class="chart-value">
                {compactPesos(p.income)}
              </text>
            )}
            {i % step === 0 && (
              <text x={x + barW / 2} y={H - 6} class="chart-label">
                {p.label}
              </text>
            )}
          </g>
        );
      })}
    </svg>
  );
}
