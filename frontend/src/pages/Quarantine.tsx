import { useRef, useState } from 'react';
import { useApp } from '../app/context';
import { useList } from '../app/useList';
import { useRunnerSet } from '../app/useRunner';
import { PageError } from '../components/Card';
import { ConfirmDialog, Outcome } from '../components/Dialog';
import { SeverityTag } from '../components/Tags';
import {
  allowedText,
  canAct,
  canView,
  entryFolder,
  entryLine,
  entryName,
  newestFirst,
  newestOfPath,
  removedText,
  restoredText,
} from '../lib/quarantine';
import { quarantineKey } from '../lib/refresh';
import { age } from '../lib/times';

export function Quarantine() {
  const { api, state, viewFile, setRemoving, now } = useApp();
  const { list, error, refresh } = useList(() => api.history(), quarantineKey(state));
  const runners = useRunnerSet();
  const [asking, setAsking] = useState('');
  const removals = useRef(0);
  const sorted = newestFirst(list ?? []);
  const newest = newestOfPath(sorted);
  const nowS = now.getTime() / 1000;

  // One action per path at a time; after a success the history is fetched again.
  const act = async (path: string, key: string, call: () => Promise<string>, confirm: boolean, success: string) => {
    if (await runners.runner(path).run(key, call, { confirm, success })) refresh();
  };
  const restore = (path: string) => act(path, 'restore', () => api.restore(path), true, restoredText);
  const allow = (path: string) => act(path, 'allow', () => api.allow(path), true, allowedText);
  const remove = async (path: string) => {
    if (runners.view(path).busy) return;
    setRemoving(++removals.current > 0);
    try {
      await act(path, 'remove', () => api.remove(path), false, removedText);
    } finally {
      setRemoving(--removals.current > 0);
    }
  };

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-3">
      <PageError text={error} />
      <h2 className="text-lg font-semibold">Locked away</h2>
      {list === null ? (
        <p className="py-6 text-center text-sm text-muted">Loading…</p>
      ) : sorted.length === 0 ? (
        <p className="py-6 text-center text-sm text-muted">Nothing locked away.</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {sorted.map((h, i) => {
            const view = runners.view(h.original);
            return (
              <li key={i} data-entry={i} data-path={h.original} className="rounded-xl border border-line bg-panel p-3">
                <div className="flex flex-wrap items-center gap-2">
                  <p className="font-medium" title={h.original || undefined}>
                    {entryName(h)}
                  </p>
                  <SeverityTag severity={h.severity} />
                  <span className="ml-auto text-xs text-muted">
                    <span className="font-mono" title={h.original || undefined}>
                      {entryFolder(h)}
                    </span>
                    {h.ts > 0 && <span className="ml-2">{age(nowS - h.ts)}</span>}
                  </span>
                </div>
                <p className="mt-1 text-sm text-muted">{entryLine(h)}</p>
                {canAct(h) && (
                  <div className="mt-2 flex flex-wrap gap-2">
                    <button type="button" className="btn" disabled={view.busy} onClick={() => void restore(h.original)}>
                      Restore
                    </button>
                    <button
                      type="button"
                      className="btn"
                      title="Put the file back and stop flagging it"
                      disabled={view.busy}
                      onClick={() => void allow(h.original)}
                    >
                      Allow
                    </button>
                    <button type="button" className="btn" disabled={view.busy} onClick={() => setAsking(h.original)}>
                      Remove for good
                    </button>
                    {canView(h) && (
                      <button
                        type="button"
                        className="btn"
                        onClick={() => viewFile({ source: 'quarantine', path: h.original, from: 'quarantine' })}
                      >
                        View file
                      </button>
                    )}
                  </div>
                )}
                {newest[i] && <Outcome view={view} className="mt-2" />}
              </li>
            );
          })}
        </ul>
      )}
      {asking !== '' && (
        <ConfirmDialog
          title="Remove this file for good?"
          text="This can't be undone."
          action="Remove for good"
          onClose={() => setAsking('')}
          onConfirm={() => void remove(asking)}
        />
      )}
    </div>
  );
}
