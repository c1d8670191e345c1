// The alerts page: which alerts are shown, which offer their file, and what "Mark all as
// reviewed" sends.
import { inFolder, isGitFolder } from './paths';
import type { Alert } from './records';

export const recentCount = 50;
export const folderCount = 500;

// Newest first; limited to a folder, only the alerts on the folder or inside it.
export function shownAlerts(list: Alert[], folder: string): Alert[] {
  const kept = folder ? list.filter((a) => inFolder(a.path, folder)) : list;
  return kept
    .map((a, i) => ({ a, i }))
    .sort((x, y) => y.a.ts - x.a.ts || x.i - y.i)
    .map((x) => x.a);
}

// Categories whose findings are not about one file's contents.
export const noFileCategories: readonly string[] = [
  'credential_exposure',
  'malicious_process',
  'c2_connection',
  'hidden_node',
  'history_payload',
  'persistence_registry',
];

export function showsFile(a: Alert): boolean {
  return a.path !== '' && !isGitFolder(a.path) && !noFileCategories.includes(a.category);
}

export function canMark(a: Alert): boolean {
  return !a.reviewed && a.key !== '';
}

export interface MarkAll {
  offered: boolean;
  keys: string[];
  all: boolean;
}

// "Mark all as reviewed": offered when a shown alert can be marked, or on the unlimited page
// while items wait for review. Limited to a folder it marks the shown keys, each once; otherwise
// everything.
export function markAll(shown: Alert[], limited: boolean, connected: boolean, toReview: number): MarkAll {
  const keys = [...new Set(shown.filter(canMark).map((a) => a.key))];
  const offered = keys.length > 0 || (!limited && connected && toReview > 0);
  return limited ? { offered, keys, all: false } : { offered, keys: [], all: true };
}

// The alerts as reviewed after marking: the keys given, or all of them.
export function markedReviewed(list: Alert[], keys: string[], all: boolean): Alert[] {
  const marked = new Set(keys);
  return list.map((a) => (all || (a.key !== '' && marked.has(a.key)) ? { ...a, reviewed: true } : a));
}
