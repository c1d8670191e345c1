import { useState } from 'react';
import { useApp } from '../app/context';
import { Shield, Spinner } from './icons';

export const slowText = 'This is taking longer than usual. Try again.';

export function Welcome() {
  const { model, location, turnOn, turnOnView, turnOnDetails } = useApp();
  const [details, setDetails] = useState(false);
  const error = turnOnView.busy ? '' : turnOnView.error;
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-5 px-10 text-center">
      <Shield picture="protected" size={96} />
      <h1 className="text-2xl font-semibold">Welcome to QuorValith</h1>
      <p className="text-muted">Protects your projects from malware that targets developers.</p>
      {model.starting ? (
        <p role="status" className="flex items-center gap-2 text-accent">
          <Spinner /> Starting protection…
        </p>
      ) : (
        <button
          type="button"
          className="btn-primary px-6 py-2.5"
          disabled={location.temporary || turnOnView.busy}
          onClick={() => void turnOn()}
        >
          {turnOnView.busy ? (
            <span className="flex items-center gap-2">
              <Spinner /> Turning on protection…
            </span>
          ) : (
            'Turn on protection'
          )}
        </button>
      )}
      {location.temporary && location.message && <p className="max-w-md text-sm text-warn">{location.message}</p>}
      {model.slow && <p className="text-sm text-warn">{slowText}</p>}
      <p className="text-sm text-muted">Watches your code folders, starts when you sign in. No password needed.</p>
      {error && (
        <div role="alert" className="w-full max-w-lg rounded-lg border border-danger/50 bg-danger/10 p-4 text-left text-sm">
          <p className="text-danger">{error}</p>
          {turnOnDetails && (
            <>
              <button type="button" className="mt-2 text-xs underline" onClick={() => setDetails((d) => !d)}>
                {details ? 'Hide details' : 'Show details'}
              </button>
              {details && (
                <pre className="mt-2 max-h-40 overflow-auto whitespace-pre-wrap rounded bg-bg p-2 font-mono text-xs">
                  {turnOnDetails}
                </pre>
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}
