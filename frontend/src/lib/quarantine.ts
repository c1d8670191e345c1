// The quarantine page's entries: newest first, each with its name, folder and line, and the one
// entry of each path that shows the outcome of an action on that path.
import { actionLabel } from './labels';
import { baseName, folderOf, shortenPath } from './paths';
import type { HistoryEntry } from './records';

export const folderRoom = 48;

export function newestFirst(list: HistoryEntry[]): HistoryEntry[] {
  return list
    .map((h, i) => ({ h, i }))
    .sort((x, y) => y.h.ts - x.h.ts || x.i - y.i)
    .map((x) => x.h);
}

export function entryName(h: HistoryEntry): string {
  return h.original ? baseName(h.original) : actionLabel(h.type);
}

export function entryFolder(h: HistoryEntry): string {
  return shortenPath(folderOf(h.original), folderRoom);
}

export function entryLine(h: HistoryEntry): string {
  const label = actionLabel(h.type);
  return h.title ? `${h.title} · ${label}` : label;
}

// Restore, Allow and Remove act on the entry's path.
export function canAct(h: HistoryEntry): boolean {
  return h.restorable && h.original !== '';
}

export function canView(h: HistoryEntry): boolean {
  return canAct(h) && !h.folder;
}

// For a list already newest first: whether each entry is the newest of its path.
export function newestOfPath(sorted: HistoryEntry[]): boolean[] {
  const seen = new Set<string>();
  return sorted.map((h) => {
    if (seen.has(h.original)) return false;
    seen.add(h.original);
    return true;
  });
}

export const restoredText = 'Put back.';
export const allowedText = "Put back. QuorValith won't flag it again.";
export const removedText = 'Removed for good.';
