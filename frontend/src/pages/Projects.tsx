import { useEffect, useRef, useState } from 'react';
import { useApp } from '../app/context';
import { Card, PageError } from '../components/Card';
import { RiskBars } from '../components/RiskBars';
import { counted } from '../lib/numbers';
import { homeShort } from '../lib/paths';
import {
  filterProjects,
  projectOf,
  projectRisk,
  projectStatus,
  projectsEmpty,
  sortOrders,
  sortProjects,
  type SortOrder,
} from '../lib/projects';
import { condition } from '../lib/status';
import { eventTime } from '../lib/times';

export function Projects() {
  const { state, activity, activityIn, activityError, focus, open, now } = useApp();
  const [order, setOrder] = useState<SortOrder>('Risk');
  const [filter, setFilter] = useState('');
  const focused = useRef<HTMLTableRowElement>(null);
  const severe = condition(state).severeFindings > 0;
  const all = state.Connected ? activity.projects : [];
  const list = sortProjects(filterProjects(all, filter), order, severe);
  const inFocus = focus ? (projectOf(focus, all)?.path ?? '') : '';
  const total = activityIn ? all.length : state.Status.repos;
  const empty = projectsEmpty(
    { connected: state.Connected, listIn: activityIn, repos: state.Status.repos, total: all.length, filter },
    list.length,
  );

  useEffect(() => {
    focused.current?.scrollIntoView({ block: 'center' });
  }, [inFocus]);

  return (
    <div className="mx-auto flex max-w-5xl flex-col gap-3">
      <PageError text={state.Connected ? activityError : ''} />
      <Card
        title="Watched projects"
        right={
          <>
            <span className="text-xs text-muted" data-count>
              {counted(total, 'project')}
            </span>
            <button type="button" className="btn" onClick={() => open('settings')}>
              Watched folders
            </button>
          </>
        }
      >
        <div className="mb-3 flex items-center gap-3">
          <input
            type="text"
            value={filter}
            placeholder="Filter projects…"
            aria-label="Filter projects…"
            className="min-w-0 flex-1 rounded-md border border-line bg-bg px-2 py-1.5 text-sm outline-none placeholder:text-muted focus:border-accent"
            onChange={(e) => setFilter(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== 'Escape') return;
              e.preventDefault();
              if (filter) setFilter('');
              else e.currentTarget.blur();
            }}
          />
          <div className="flex gap-1" role="group" aria-label="Sort">
            {sortOrders.map((o) => (
              <button
                key={o}
                type="button"
                aria-pressed={o === order}
                className={`rounded px-2 py-1 text-xs ${o === order ? 'bg-accent/15 text-fg' : 'text-muted hover:text-fg'}`}
                onClick={() => setOrder(o)}
              >
                {o}
              </button>
            ))}
          </div>
        </div>
        {empty ? (
          <p className="py-6 text-center text-sm text-muted">{empty}</p>
        ) : (
          <table className="w-full text-sm">
            <thead>
              <tr className="text-left text-xs text-muted">
                <th className="font-normal">Project</th>
                <th className="font-normal">Folder</th>
                <th className="font-normal">Risk</th>
                <th className="font-normal">Status</th>
                <th className="font-normal">Last</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {list.map((p) => {
                const status = projectStatus(p);
                const here = p.path === inFocus;
                return (
                  <tr
                    key={p.path}
                    ref={here ? focused : undefined}
                    data-project={p.path}
                    aria-current={here ? 'true' : undefined}
                    className={here ? 'bg-accent/15' : 'hover:bg-line/30'}
                  >
                    <td className="max-w-[12rem] truncate py-1.5 pr-2" title={p.name || p.path}>
                      {p.name || p.path}
                    </td>
                    <td className="max-w-[16rem] truncate pr-2 font-mono text-xs text-muted" title={p.path}>
                      {homeShort(p.path)}
                    </td>
                    <td>
                      <RiskBars risk={projectRisk(p, severe)} />
                    </td>
                    <td title={status.hint || undefined}>{status.label}</td>
                    <td className="text-xs text-muted">{p.last_check > 0 ? eventTime(p.last_check, now) : '—'}</td>
                    <td className="text-right">
                      {p.alerts > 0 && (
                        <button type="button" className="text-xs text-accent hover:underline" onClick={() => open('alerts', p.path)}>
                          View alerts
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}
