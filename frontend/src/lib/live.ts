import type { Page } from './nav';
import type { ActivityEvent } from './records';
import { baseName } from './paths';

export const liveTabs = ['All', 'Alerts', 'Checks', 'Updates'] as const;
export type LiveTab = (typeof liveTabs)[number];

const tabKinds: Record<LiveTab, string[] | null> = {
  All: null,
  Alerts: ['alert', 'locked'],
  Checks: ['check'],
  Updates: ['update'],
};

export function inTab(e: ActivityEvent, tab: LiveTab): boolean {
  const kinds = tabKinds[tab];
  return kinds === null || kinds.includes(e.kind);
}

export function liveText(e: ActivityEvent): string {
  if ((e.kind === 'alert' || e.kind === 'locked') && e.path) return e.path;
  if (e.path) return e.title ? `${baseName(e.path)} · ${e.title}` : baseName(e.path);
  return e.title;
}

const tags: Record<string, string> = {
  alert: 'Alert',
  locked: 'Fixed',
  check: 'Checked',
  update: 'Updated',
  pause: 'Paused',
  watch: 'Watching',
};

export function liveTag(e: ActivityEvent): string {
  return tags[e.kind] ?? e.kind;
}

export function liveTarget(e: ActivityEvent): Page {
  switch (e.kind) {
    case 'alert':
      return 'alerts';
    case 'locked':
      return 'quarantine';
    case 'update':
      return 'threats';
    case 'pause':
      return 'guard';
    default:
      return 'projects';
  }
}

export function liveEmpty(tab: LiveTab): string {
  return tab === 'All' ? 'Nothing yet. Events show up here as QuorValith checks your projects.' : 'Nothing here yet.';
}
