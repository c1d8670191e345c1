import type { Alert, HistoryEntry, ProjectInfo } from './records';

export type SearchResult =
  | { group: 'projects'; key: string; title: string; detail: string; path: string }
  | { group: 'alerts'; key: string; title: string; detail: string; path: string }
  | { group: 'quarantine'; key: string; title: string; detail: string; path: string };

export const searchGroups = [
  { group: 'projects', label: 'Projects', places: 3 },
  { group: 'alerts', label: 'Alerts', places: 3 },
  { group: 'quarantine', label: 'Quarantine', places: 2 },
] as const;

export const searchPlaces = 8;

export function queryWords(q: string): string[] {
  return q.toLowerCase().split(/\s+/).filter((w) => w !== '');
}

// Every word occurs, case-insensitive, in one of the item's texts.
export function matches(words: string[], texts: string[]): boolean {
  const low = texts.map((t) => t.toLowerCase());
  return words.length > 0 && words.every((w) => low.some((t) => t.includes(w)));
}

// How many of each group's matches are shown: each group first gets up to its own places, then
// the places left over go to the groups in order.
export function allotPlaces(found: number[]): number[] {
  const take = found.map((n, i) => Math.min(n, searchGroups[i].places));
  let left = searchPlaces - take.reduce((a, b) => a + b, 0);
  for (let i = 0; i < take.length && left > 0; i++) {
    const more = Math.min(found[i] - take[i], left);
    take[i] += more;
    left -= more;
  }
  return take;
}

function newestFirst<T extends { ts: number }>(list: T[]): T[] {
  return list.map((x, i) => ({ x, i })).sort((a, b) => b.x.ts - a.x.ts || a.i - b.i).map((e) => e.x);
}

export function search(
  query: string,
  projects: ProjectInfo[],
  alerts: Alert[],
  history: HistoryEntry[],
): SearchResult[] {
  const words = queryWords(query);
  if (words.length === 0) return [];

  const p: SearchResult[] = projects
    .filter((x) => matches(words, [x.name, x.path]))
    .map((x) => ({ group: 'projects', key: `p:${x.path}`, title: x.name || x.path, detail: x.path, path: x.path }));

  const seenAlert = new Set<string>();
  const a: SearchResult[] = [];
  for (const x of newestFirst(alerts)) {
    const id = `${x.path}\u0000${x.title}`;
    if (seenAlert.has(id)) continue;
    seenAlert.add(id);
    if (matches(words, [x.title, x.path])) a.push({ group: 'alerts', key: `a:${id}`, title: x.title, detail: x.path, path: x.path });
  }

  const seenFile = new Set<string>();
  const q: SearchResult[] = [];
  for (const x of newestFirst(history.filter((h) => h.type === 'quarantine'))) {
    if (seenFile.has(x.original)) continue;
    seenFile.add(x.original);
    if (matches(words, [x.original, x.title]))
      q.push({ group: 'quarantine', key: `q:${x.original}`, title: x.title || x.original, detail: x.original, path: x.original });
  }

  const [np, na, nq] = allotPlaces([p.length, a.length, q.length]);
  return [...p.slice(0, np), ...a.slice(0, na), ...q.slice(0, nq)];
}
