import { useState, type KeyboardEvent } from 'react';
import { chartModel, dayDate } from '../lib/chart';
import { grouped } from '../lib/numbers';
import type { DayStats } from '../lib/records';

const W = 560;
const H = 150;
const L = 36;

export function Chart({ days }: { days: DayStats[] }) {
  const m = chartModel(days);
  const [sel, setSel] = useState<number | null>(null);
  const x = (f: number) => L + f * (W - L - 8);
  const y = (f: number) => H - 6 - f * (H - 16);
  const line = (key: 'files' | 'threats') => m.points.map((p) => `${x(p.x)},${y(p[key])}`).join(' ');
  const onKey = (e: KeyboardEvent) => {
    const n = days.length;
    const cur = sel ?? n - 1;
    const next = { ArrowLeft: Math.max(0, cur - 1), ArrowRight: Math.min(n - 1, cur + 1), Home: 0, End: n - 1 }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    setSel(next);
  };
  const d = sel !== null ? days[sel] : null;
  return (
    <div>
      <svg
        viewBox={`0 0 ${W} ${H + 18}`}
        className="w-full outline-none focus-visible:ring-1 focus-visible:ring-accent"
        tabIndex={0}
        role="img"
        aria-label="Files checked and threats stopped over the last 7 days"
        onKeyDown={onKey}
        onMouseLeave={() => setSel(null)}
      >
        {m.grid.map((g) => (
          <g key={g.value}>
            <line x1={L} x2={W - 8} y1={y(g.value / m.max)} y2={y(g.value / m.max)} className="stroke-line" strokeDasharray="3 4" />
            <text x={L - 6} y={y(g.value / m.max) + 3} textAnchor="end" className="fill-muted text-[9px]">
              {g.label}
            </text>
          </g>
        ))}
        <polyline points={line('files')} fill="none" className="stroke-accent" strokeWidth={2} />
        <polyline points={line('threats')} fill="none" className="stroke-danger" strokeWidth={2} />
        {m.points.map((p, i) => (
          <g key={i} onMouseEnter={() => setSel(i)}>
            <rect x={x(p.x) - 20} y={0} width={40} height={H} fill="transparent" />
            {sel === i && <line x1={x(p.x)} x2={x(p.x)} y1={6} y2={H - 6} className="stroke-muted" />}
            <text
              x={x(p.x)}
              y={H + 14}
              textAnchor={i === 0 && m.points.length > 1 ? 'start' : i === m.points.length - 1 && i > 0 ? 'end' : 'middle'}
              className="fill-muted text-[10px]"
            >
              {m.labels[i]}
            </text>
          </g>
        ))}
      </svg>
      {d && (
        <dl className="mt-1 grid grid-cols-5 gap-2 text-xs" data-day={d.day}>
          <div className="col-span-5 font-medium">{dayDate(d.day)}</div>
          <dt className="text-muted">Files checked</dt>
          <dd>{grouped(d.files_checked)}</dd>
          <dt className="text-muted">Threats stopped</dt>
          <dd>{grouped(d.threats_stopped)}</dd>
          <span />
          <dt className="text-muted">Projects added</dt>
          <dd>{d.projects_added > 0 ? `+${grouped(d.projects_added)}` : '0'}</dd>
          <dt className="text-muted">Threat list updated</dt>
          <dd>{d.iocs_updated ? 'Yes' : 'No'}</dd>
        </dl>
      )}
    </div>
  );
}
