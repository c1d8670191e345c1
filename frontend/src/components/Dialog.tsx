import { useEffect, useRef, type ReactNode } from 'react';
import { confirmHint, type RunnerView } from '../lib/runner';
import { Spinner } from './icons';

// A modal box: the first button takes the focus; Escape or a click outside closes it.
export function Modal({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const id = `dialog-${title.replace(/\W+/g, '-').toLowerCase()}`;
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
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/50" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} role="dialog" aria-modal="true" aria-labelledby={id} className="w-96 rounded-xl border border-line bg-panel p-6 shadow-xl">
        <h2 id={id} className="text-lg font-semibold">
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}

// Asks before something that can't be undone: "Cancel" (focused first) or the action.
export function ConfirmDialog({
  title,
  text,
  action,
  onConfirm,
  onClose,
}: {
  title: string;
  text: string;
  action: string;
  onConfirm: () => void;
  onClose: () => void;
}) {
  return (
    <Modal title={title} onClose={onClose}>
      <p className="mt-2 text-sm text-muted">{text}</p>
      <div className="mt-5 flex justify-end gap-2">
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          className="btn-danger"
          onClick={() => {
            onClose();
            onConfirm();
          }}
        >
          {action}
        </button>
      </div>
    </Modal>
  );
}

// The state of an action next to its control: pending (with the confirmation hint when the
// guard asks the user), its error, or its success text.
export function Outcome({ view, className = '' }: { view: RunnerView; className?: string }) {
  if (view.busy)
    return (
      <p role="status" className={`flex items-center gap-2 text-sm text-muted ${className}`}>
        <Spinner /> {view.hint ? confirmHint : ''}
      </p>
    );
  if (view.error)
    return (
      <p role="alert" className={`text-sm text-danger ${className}`}>
        {view.error}
      </p>
    );
  if (view.success)
    return (
      <p role="status" className={`text-sm text-accent ${className}`}>
        {view.success}
      </p>
    );
  return null;
}
