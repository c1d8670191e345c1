import type { ProjectInfo } from '../lib/records';
import { radarDots } from '../lib/radar';

export function Radar({ projects }: { projects: ProjectInfo[] }) {
  const dots = radarDots(projects);
  return (
    <div className="relative h-40 overflow-hidden rounded-lg border border-line bg-bg" aria-hidden="true">
      <div className="absolute left-1/2 top-1/2 h-64 w-64 -translate-x-1/2 -translate-y-1/2 rounded-full border border-accent/20" />
      <div className="absolute left-1/2 top-1/2 h-40 w-40 -translate-x-1/2 -translate-y-1/2 rounded-full border border-accent/20" />
      <div className="absolute left-1/2 top-1/2 h-16 w-16 -translate-x-1/2 -translate-y-1/2 rounded-full border border-accent/30" />
      {dots.map((d) => (
        <div key={d.path} className="absolute" style={{ left: `${d.left}%`, top: `${d.top}%` }} title={d.name}>
          <span className={`block h-2 w-2 -translate-x-1/2 -translate-y-1/2 rounded-full ${d.alert ? 'bg-danger ring-4 ring-danger/30' : 'bg-accent/80'}`} />
          {d.label && <span className="absolute left-2 top-[-6px] whitespace-nowrap text-[10px] text-danger">{d.label}</span>}
        </div>
      ))}
    </div>
  );
}
