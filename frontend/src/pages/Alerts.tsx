import { useApp } from '../app/context';
import { useList } from '../app/useList';
import { useRunner } from '../app/useRunner';
import { PageError } from '../components/Card';
import { Spinner } from '../components/icons';
import { SeverityTag, Tag } from '../components/Tags';
import { canMark, folderCount, markAll, markedReviewed, recentCount, shownAlerts, showsFile } from '../lib/alerts';
import { grouped } from '../lib/numbers';
import { baseName, shortenPath } from '../lib/paths';
import { alertsKey } from '../lib/refresh';
import { condition } from '../lib/status';
import { age } from '../lib/times';

export function Alerts() {
  const { api, state, alertsFolder, open, viewFile, now } = useApp();
  const limited = alertsFolder !== '';
  const { list, setList, error, setError, refresh } = useList(
    () => api.alerts(limited ? folderCount : recentCount),
    alertsKey(state),
  );
  const [markView, marker] = useRunner();
  const c = condition(state);

  const shown = shownAlerts(list ?? [], alertsFolder);
  const plan = markAll(shown, limited, state.Connected, c.toReview);
  const mark = (runKey: string, keys: string[], all: boolean) =>
    void marker.run(runKey, async () => {
      const e = await api.markReviewed(keys, all);
      setError(e);
      if (!e) {
        setList((l) => markedReviewed(l ?? [], keys, all));
        refresh();
      }
      return e;
    });
  const nowS = now.getTime() / 1000;

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-3">
      <PageError text={error} />
      <div className="flex flex-wrap items-center gap-3">
        <h2 className="text-lg font-semibold">{limited ? `Alerts in ${baseName(alertsFolder)}` : 'Recent alerts'}</h2>
        {!limited && state.Connected && c.toReview > 0 && <Tag text={`${grouped(c.toReview)} to review`} tone="warning" />}
        <div className="ml-auto flex items-center gap-2">
          {markView.busy && markView.key === 'all' && <Spinner />}
          {plan.offered && (
            <button type="button" className="btn" disabled={markView.busy} onClick={() => mark('all', plan.keys, plan.all)}>
              Mark all as reviewed
            </button>
          )}
          {limited && (
            <button type="button" className="btn" onClick={() => open('alerts')}>
              Show all alerts
            </button>
          )}
        </div>
      </div>
      {list === null ? (
        <p className="py-6 text-center text-sm text-muted">Loading…</p>
      ) : shown.length === 0 ? (
        <p className="py-6 text-center text-sm text-muted">
          {limited ? 'No alerts in this project.' : "No alerts. QuorValith hasn't found anything."}
        </p>
      ) : (
        <ul className="flex flex-col gap-2">
          {shown.map((a, i) => (
            <li key={`${i}:${a.key}`} data-alert={a.key || i} className="rounded-xl border border-line bg-panel p-3">
              <div className="flex flex-wrap items-center gap-2">
                <p className="font-medium">{a.title}</p>
                {a.reviewed && <Tag text="Reviewed" />}
                <SeverityTag severity={a.severity} />
                <span className="ml-auto text-xs text-muted">{a.ts > 0 ? age(nowS - a.ts) : ''}</span>
              </div>
              {a.path && (
                <p className="mt-1 break-all font-mono text-xs text-muted" title={a.path}>
                  {shortenPath(a.path)}
                </p>
              )}
              {a.reason && <p className="mt-1 text-sm">{a.reason}</p>}
              <div className="mt-2 flex gap-2">
                {showsFile(a) && (
                  <button type="button" className="btn" onClick={() => viewFile({ source: 'alert', path: a.path, from: 'alerts' })}>
                    View file
                  </button>
                )}
                {canMark(a) && (
                  <button type="button" className="btn" disabled={markView.busy} onClick={() => mark(`key:${a.key}`, [a.key], false)}>
                    Mark as reviewed
                  </button>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
