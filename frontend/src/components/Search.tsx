import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useApp } from '../app/context';
import type { Alert } from '../lib/records';
import { search, searchGroups, type SearchResult } from '../lib/search';
import { Glyph } from './icons';

const recentAlerts = 50;

export function Search() {
  const { api, rt, activity, history, open } = useApp();
  const [query, setQuery] = useState('');
  const [shown, setShown] = useState(false);
  const [alerts, setAlerts] = useState<Alert[]>([]);
  const [sel, setSel] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const mac = rt.os() === 'darwin';

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if ((mac ? e.metaKey : e.ctrlKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        input.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [mac]);

  const results = useMemo(() => search(query, activity.projects, alerts, history), [query, activity.projects, alerts, history]);
  useEffect(() => setSel(0), [query]);

  const go = (r: SearchResult) => {
    setShown(false);
    setQuery('');
    input.current?.blur();
    if (r.group === 'projects') open('projects', r.path);
    else open(r.group);
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      if (shown && query) setShown(false);
      else if (query) setQuery('');
      else input.current?.blur();
      return;
    }
    if (!results.length) return;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setShown(true);
      setSel((i) => (i + 1) % results.length);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setShown(true);
      setSel((i) => (i - 1 + results.length) % results.length);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      go(results[Math.min(sel, results.length - 1)]);
    }
  };

  return (
    <div className="relative w-72" data-no-drag>
      <div className="flex items-center gap-2 rounded-md border border-line bg-bg px-2 py-1.5 text-sm focus-within:border-accent">
        <Glyph name="search" size={15} className="text-muted" />
        <input
          ref={input}
          type="search"
          value={query}
          placeholder="Search files, projects…"
          aria-label="Search files, projects…"
          className="min-w-0 flex-1 bg-transparent outline-none placeholder:text-muted"
          onChange={(e) => {
            setQuery(e.target.value);
            setShown(true);
          }}
          onFocus={() => {
            setShown(true);
            void api.alerts(recentAlerts).then((a) => setAlerts(a.value));
          }}
          onBlur={() => setTimeout(() => setShown(false), 150)}
          onKeyDown={onKey}
        />
        <kbd className="rounded border border-line px-1 text-[10px] text-muted">{mac ? '⌘K' : 'Ctrl K'}</kbd>
      </div>
      {shown && query.trim() !== '' && (
        <div role="listbox" aria-label="Search results" className="absolute left-0 right-0 top-full z-30 mt-1 rounded-md border border-line bg-panel p-1 text-sm shadow-xl">
          {results.length === 0 && <p className="px-2 py-2 text-muted">Nothing found for “{query}”.</p>}
          {searchGroups.map((g) => {
            const items = results.filter((r) => r.group === g.group);
            if (!items.length) return null;
            return (
              <div key={g.group}>
                <p className="px-2 pt-1 text-[10px] uppercase tracking-wider text-muted">{g.label}</p>
                {items.map((r) => {
                  const i = results.indexOf(r);
                  return (
                    <button
                      key={r.key}
                      type="button"
                      role="option"
                      aria-selected={i === sel}
                      className={`block w-full truncate rounded px-2 py-1 text-left ${i === sel ? 'bg-accent/15' : 'hover:bg-line/40'}`}
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => go(r)}
                    >
                      <span>{r.title}</span>
                      {r.detail !== r.title && <span className="ml-2 text-xs text-muted">{r.detail}</span>}
                    </button>
                  );
                })}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
