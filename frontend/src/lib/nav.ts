import { pageKeys } from '../bridge/contract';

export type Page = 'overview' | 'projects' | 'alerts' | 'quarantine' | 'guard' | 'threats' | 'settings' | 'file';

// The page a navigate key opens; null for a key the page does not know.
export function navigateTarget(key: unknown): Page | null {
  if (typeof key !== 'string' || !pageKeys.includes(key)) return null;
  if (key === 'home') return 'overview';
  if (key === 'history') return 'quarantine';
  return key as Page;
}

export const pageTitles: Record<Page, { title: string; subtitle: string }> = {
  overview: { title: 'Overview', subtitle: '' },
  projects: { title: 'Projects', subtitle: 'The projects QuorValith watches on this device.' },
  alerts: { title: 'Alerts', subtitle: 'What QuorValith found, and what to do about it.' },
  quarantine: { title: 'Quarantine', subtitle: 'Files QuorValith locked away. Safe to leave here.' },
  guard: { title: 'Guard', subtitle: 'The background service that checks your files.' },
  threats: { title: 'Threat list', subtitle: 'What QuorValith looks for. It updates itself.' },
  settings: { title: 'Settings', subtitle: '' },
  file: { title: 'File', subtitle: '' },
};
