import { litSegments, type Tone } from '../lib/score';

const toneClass: Record<Tone, string> = { good: 'text-accent', warn: 'text-warn', bad: 'text-danger' };

// An arc of 21 segments from the lower left round to the lower right.
export function Gauge({ score, tone }: { score: number; tone: Tone }) {
  const lit = litSegments(score);
  const r = 42;
  return (
    <div className={`relative h-32 w-36 ${toneClass[tone]}`} data-tone={tone} data-score={score}>
      <svg viewBox="0 0 100 100" className="h-full w-full" aria-hidden="true">
        {lit.map((on, i) => {
          const a = ((-225 + (270 * i) / (lit.length - 1)) * Math.PI) / 180;
          const x1 = 50 + r * Math.cos(a);
          const y1 = 52 + r * Math.sin(a);
          const x2 = 50 + (r - 9) * Math.cos(a);
          const y2 = 52 + (r - 9) * Math.sin(a);
          return (
            <line
              key={i}
              data-lit={on}
              x1={x1}
              y1={y1}
              x2={x2}
              y2={y2}
              stroke="currentColor"
              strokeOpacity={on ? 1 : 0.15}
              strokeWidth={3.2}
              strokeLinecap="round"
            />
          );
        })}
      </svg>
      <div className="absolute inset-0 flex flex-col items-center justify-center">
        <span className="text-3xl font-semibold text-fg">{score}</span>
        <span className="text-[11px] text-muted">protection score</span>
      </div>
      <span className="absolute bottom-1 left-3 text-[10px] text-muted">0</span>
      <span className="absolute bottom-1 right-2 text-[10px] text-muted">100</span>
    </div>
  );
}
