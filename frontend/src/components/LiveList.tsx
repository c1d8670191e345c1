import { useState } from 'react';
import { useApp } from '../app/context';
import { inTab, liveEmpty, liveTabs, liveTag, liveTarget, liveText, type LiveTab } from '../lib/live';
import { eventTime } from '../lib/times';

// The activity's recent events under their tabs; the newest `limit` of the chosen tab, or all.
export function LiveList({ limit }: { limit?: number }) {
  const { activity, now, open } = useApp();
  const [tab, setTab] = useState<LiveTab>('All');
  const all = activity.recent.filter((e) => inTab(e, tab));
  const events = limit === undefined ? all : all.slice(0, limit);
  return (
    <>
      <div role="tablist" className="mt-3 flex gap-1">
        {liveTabs.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={t === tab}
            className={`rounded px-2 py-1 text-xs ${t === tab ? 'bg-accent/15 text-fg' : 'text-muted hover:text-fg'}`}
            onClick={() => setTab(t)}
          >
            {t}
          </button>
        ))}
      </div>
      {events.length === 0 ? (
        <p className="py-3 text-sm text-muted">{liveEmpty(tab)}</p>
      ) : (
        <ul className="mt-2">
          {events.map((e, i) => (
            <li key={i}>
              <button
                type="button"
                className="flex w-full items-center gap-2 rounded px-1 py-1.5 text-left text-sm hover:bg-line/30"
                onClick={() => open(liveTarget(e), liveTarget(e) === 'projects' ? e.path : '')}
              >
                <span className="w-14 shrink-0 text-xs text-muted">{e.ts > 0 ? eventTime(e.ts, now) : ''}</span>
                <span className="min-w-0 flex-1 truncate">{liveText(e)}</span>
                <span className="rounded bg-line/60 px-1.5 py-0.5 text-[10px]">{liveTag(e)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
