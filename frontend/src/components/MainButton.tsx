import { useApp } from '../app/context';
import type { RunnerView } from '../lib/runner';
import { condition, scanText } from '../lib/status';
import { Spinner } from './icons';

// The scan button of the top bar and of the overview: "Scan now" (or "Run full check"), the
// progress while a scan runs.
export function ScanButton({ label, view, onScan }: { label: string; view: RunnerView; onScan: () => void }) {
  const { state } = useApp();
  const c = condition(state);
  if (state.Scan)
    return (
      <button type="button" className="btn-primary" disabled title={state.Scan.Current}>
        <span className="flex items-center gap-2">
          <Spinner /> {scanText(state)}
        </span>
      </button>
    );
  return (
    <button type="button" className="btn-primary" disabled={!c.canScan || view.busy} onClick={onScan}>
      {label}
    </button>
  );
}

export function MainButton({ scanView, onScan }: { scanView: RunnerView; onScan: () => void }) {
  const { state, model, location, turnOn, turnOnView } = useApp();
  if (state.Connected) return <ScanButton label="Scan now" view={scanView} onScan={onScan} />;
  const offered =
    model.installed === 'yes' && (model.startReady || model.starting || turnOnView.busy || turnOnView.error !== '');
  if (!offered) return null;
  if (model.starting)
    return (
      <button type="button" className="btn-primary" disabled>
        <span className="flex items-center gap-2">
          <Spinner /> Starting protection…
        </span>
      </button>
    );
  return (
    <button
      type="button"
      className="btn-primary"
      disabled={location.temporary || turnOnView.busy}
      title={location.temporary ? location.message : undefined}
      onClick={() => void turnOn()}
    >
      {turnOnView.busy ? (
        <span className="flex items-center gap-2">
          <Spinner /> Start protection
        </span>
      ) : (
        'Start protection'
      )}
    </button>
  );
}
