import { useEffect, useRef } from 'react';
import { useApp } from '../app/context';
import { useRunner } from '../app/useRunner';
import { confirmHint } from '../lib/runner';
import { Spinner } from './icons';

const choices = [
  { label: '15 minutes', minutes: 15 },
  { label: '1 hour', minutes: 60 },
  { label: '4 hours', minutes: 240 },
];

export function PauseDialog({ onClose }: { onClose: () => void }) {
  const { api } = useApp();
  const [view, runner] = useRunner();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.querySelector('button')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onClose]);
  const pause = async (minutes: number) => {
    if (await runner.run(String(minutes), () => api.pause(minutes), { confirm: true })) onClose();
  };
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/50" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} role="dialog" aria-modal="true" aria-labelledby="pause-title" className="w-96 rounded-xl border border-line bg-panel p-6 shadow-xl">
        <h2 id="pause-title" className="text-lg font-semibold">
          Pause protection
        </h2>
        <p className="mt-2 text-sm text-muted">
          Files aren't checked while protection is paused. It turns back on by itself when the time is up.
        </p>
        <div className="mt-4 flex flex-col gap-2">
          {choices.map((c) => (
            <button key={c.minutes} type="button" className="btn" disabled={view.busy} onClick={() => void pause(c.minutes)}>
              {c.label}
            </button>
          ))}
        </div>
        {view.busy && view.hint && (
          <p role="status" className="mt-3 flex items-center gap-2 text-sm text-warn">
            <Spinner /> {confirmHint}
          </p>
        )}
        {view.error && <p role="alert" className="mt-3 text-sm text-danger">{view.error}</p>}
        <div className="mt-4 flex justify-end">
          <button type="button" className="btn-quiet" onClick={onClose}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
