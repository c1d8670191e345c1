import { riskTone } from '../lib/projects';

const bars = 10;
const riskClass = { ok: 'bg-accent', warn: 'bg-warn', bad: 'bg-danger' };

// A project's risk as ten bars, lit up to the risk in its tone.
export function RiskBars({ risk }: { risk: number }) {
  return (
    <span className="flex gap-px" data-risk={risk} aria-label={`Risk ${risk} of 10`}>
      {Array.from({ length: bars }, (_, i) => (
        <span key={i} className={`h-3 w-1 rounded-sm ${i < risk ? riskClass[riskTone(risk)] : 'bg-line'}`} />
      ))}
    </span>
  );
}
