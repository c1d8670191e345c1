import type { HistoryEntry } from './records';

// Items waiting in quarantine: each original path once, by its newest entry, when that entry can
// be restored.
export function restorableCount(history: HistoryEntry[]): number {
  const newest = new Map<string, HistoryEntry>();
  for (const h of history) {
    const cur = newest.get(h.original);
    if (!cur || h.ts >= cur.ts) newest.set(h.original, h);
  }
  return [...newest.values()].filter((h) => h.restorable).length;
}

const fresh = 10;

// Whether the history holds a quarantine entry at most 10 seconds old that was not there before.
export function newlyQuarantined(before: HistoryEntry[], after: HistoryEntry[], nowSeconds: number): boolean {
  const id = (h: HistoryEntry) => `${h.original}\u0000${h.ts}`;
  const known = new Set(before.filter((h) => h.type === 'quarantine').map(id));
  return after.some((h) => h.type === 'quarantine' && nowSeconds - h.ts <= fresh && !known.has(id(h)));
}

// Whether the threat list's version moved from one known version to another.
export function threatListChanged(before: string, after: string): boolean {
  return before !== '' && after !== '' && before !== after;
}
