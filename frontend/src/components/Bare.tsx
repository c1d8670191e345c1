import { useEffect } from 'react';
import { useApp } from '../app/context';

export function Loading() {
  return <div className="flex flex-1 items-center justify-center text-muted">Loading…</div>;
}

const quitAfterMs = 10_000;

export function Removed() {
  const { api } = useApp();
  useEffect(() => {
    const t = setTimeout(() => void api.quit(), quitAfterMs);
    return () => clearTimeout(t);
  }, [api]);
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-6">
      <p className="text-lg">QuorValith is being removed.</p>
      <button type="button" className="btn-primary" onClick={() => void api.quit()}>
        Close QuorValith
      </button>
    </div>
  );
}
