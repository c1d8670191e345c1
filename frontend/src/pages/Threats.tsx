import { useApp } from '../app/context';
import { Card, Facts } from '../components/Card';
import { daysStrip, threatFacts } from '../lib/facts';

export function Threats() {
  const { state, activity, now } = useApp();
  const strip = state.Connected ? daysStrip(activity) : [];
  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-4">
      <Card title="Threat list">
        <Facts facts={threatFacts(state, activity, now)} />
        {strip.length > 0 && (
          <ol className="mt-4 flex gap-2" aria-label="Threat list updates by day">
            {strip.map((d) => (
              <li
                key={d.day}
                data-day={d.day}
                data-updated={d.updated || undefined}
                title={d.updated ? 'Updated' : undefined}
                className={`flex flex-1 flex-col items-center gap-1 rounded-md border py-2 text-xs ${d.updated ? 'border-accent/60 bg-accent/10 text-fg' : 'border-line text-muted'}`}
              >
                <span className={`h-2 w-2 rounded-full ${d.updated ? 'bg-accent' : 'bg-line'}`} />
                {d.label}
              </li>
            ))}
          </ol>
        )}
      </Card>
      <Card title="What is it?">
        <div className="flex flex-col gap-2 text-sm text-muted">
          <p>
            The threat list holds the names, fingerprints and addresses of the malware families that go after developers:
            poisoned packages, booby-trapped project files and the servers they report to.
          </p>
          <p>
            Every file QuorValith checks is compared against it. The list is fetched by itself whenever you're online, and
            it is signed and checked before it is used, so nobody can slip in a list of their own.
          </p>
          <p>When the list is out of date, the overview says so. It catches up as soon as you're back online.</p>
        </div>
      </Card>
    </div>
  );
}
