import { useApp } from '../app/context';
import { useRunner } from '../app/useRunner';
import { confirmHint } from '../lib/runner';
import { Modal } from './Dialog';
import { Spinner } from './icons';

const choices = [
  { label: '15 minutes', minutes: 15 },
  { label: '1 hour', minutes: 60 },
  { label: '4 hours', minutes: 240 },
];

export function PauseDialog({ onClose }: { onClose: () => void }) {
  const { api } = useApp();
  const [view, runner] = useRunner();
  const pause = async (minutes: number) => {
    if (await runner.run(String(minutes), () => api.pause(minutes), { confirm: true })) onClose();
  };
  return (
    <Modal title="Pause protection" onClose={onClose}>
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
    </Modal>
  );
}
