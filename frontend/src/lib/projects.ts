import type { ProjectInfo } from './records';
import { counted } from './numbers';
import { matches, queryWords } from './search';

export type RiskTone = 'ok' | 'warn' | 'bad';

// Risk of a project on a scale of 10: alerts weigh double while a critical or high finding stands.
export function projectRisk(p: ProjectInfo, severeFindings: boolean): number {
  return Math.min(10, p.alerts * (severeFindings ? 4 : 2) + p.locked);
}

export function riskTone(risk: number): RiskTone {
  if (risk >= 7) return 'bad';
  if (risk >= 3) return 'warn';
  return 'ok';
}

export interface ProjectStatus {
  label: 'Alert' | 'Fixed' | 'Not checked' | 'Clean';
  hint: string;
}

export function projectStatus(p: ProjectInfo): ProjectStatus {
  if (p.alerts > 0) return { label: 'Alert', hint: '' };
  if (p.locked > 0)
    return { label: 'Fixed', hint: 'QuorValith removed a threat here. A copy of the original is in Quarantine.' };
  if (p.last_check <= 0) return { label: 'Not checked', hint: '' };
  return { label: 'Clean', hint: '' };
}

export const sortOrders = ['Risk', 'Name', 'Last check'] as const;
export type SortOrder = (typeof sortOrders)[number];

export function nextSort(o: SortOrder): SortOrder {
  return sortOrders[(sortOrders.indexOf(o) + 1) % sortOrders.length];
}

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const byName = (a: ProjectInfo, b: ProjectInfo) =>
  a.name.localeCompare(b.name, undefined, { sensitivity: 'base' }) || byText(a.name, b.name);

export function sortProjects(list: ProjectInfo[], order: SortOrder, severeFindings: boolean): ProjectInfo[] {
  const risk = (p: ProjectInfo) => projectRisk(p, severeFindings);
  const cmp: Record<SortOrder, (a: ProjectInfo, b: ProjectInfo) => number> = {
    Risk: (a, b) => risk(b) - risk(a) || b.last_check - a.last_check || byName(a, b) || byText(a.path, b.path),
    Name: (a, b) => byName(a, b) || byText(a.path, b.path),
    'Last check': (a, b) => b.last_check - a.last_check || byName(a, b),
  };
  return [...list].sort(cmp[order]);
}

// The deepest watched project that holds the path.
export function projectOf(path: string, projects: ProjectInfo[]): ProjectInfo | null {
  let best: ProjectInfo | null = null;
  for (const p of projects) {
    if (p.path === '') continue;
    const root = p.path.replace(/[\\/]+$/, '');
    const inside = path === root || path.startsWith(`${root}/`) || path.startsWith(`${root}\\`);
    if (inside && (!best || root.length > best.path.replace(/[\\/]+$/, '').length)) best = p;
  }
  return best;
}

// The projects whose name or path holds every word of the filter.
export function filterProjects(list: ProjectInfo[], filter: string): ProjectInfo[] {
  const words = queryWords(filter);
  return words.length ? list.filter((p) => matches(words, [p.name, p.path])) : list;
}

export interface ProjectsView {
  connected: boolean;
  // Whether the project list has come in since the page loaded.
  listIn: boolean;
  repos: number;
  total: number;
  filter: string;
}

// The text shown instead of the list, or '' when there are projects to show.
export function projectsEmpty(v: ProjectsView, shown: number, locale?: string): string {
  if (!v.connected) return "QuorValith isn't running, so the project list isn't available.";
  if (!v.listIn && v.total === 0 && v.repos > 0) return `Watching ${counted(v.repos, 'project', locale)}. The list is on its way.`;
  if (v.total === 0) return 'No projects found yet. Projects show up here as QuorValith finds them.';
  if (shown === 0) return `No project matches “${v.filter}”.`;
  return '';
}
