import { counted, grouped } from './numbers';
import { projectOf } from './projects';
import type { Activity, HistoryEntry, State } from './records';
import { condition } from './status';
import { baseName, parentFolder } from './paths';
import { resumeTime } from './times';
import type { Page } from './nav';

export interface Insight {
  text: string;
  link: { label: string; target: Page | 'resume' } | null;
}

const week = 7 * 86400;
const severe = (sev: string) => sev.toUpperCase() === 'CRITICAL' || sev.toUpperCase() === 'HIGH';

// Where the alerts came from: the project of the first severe alert among the recent events,
// else of the first alert with a path; the deepest watched project, else the parent folder.
function alertSource(a: Activity): string {
  const alerts = a.recent.filter((e) => e.kind === 'alert' && e.path !== '');
  const e = alerts.find((x) => severe(x.severity)) ?? alerts[0];
  if (!e) return '';
  const p = projectOf(e.path, a.projects);
  if (p) return p.name || baseName(p.path);
  return baseName(parentFolder(e.path));
}

// The one line under the activity chart: the first rule that applies; null for no line.
export function insight(s: State, a: Activity, history: HistoryEntry[], now: Date, locale?: string): Insight | null {
  const c = condition(s);
  const nowS = now.getTime() / 1000;
  const alerts = { label: 'See the alerts', target: 'alerts' as const };
  const days = a.days.slice(-7);

  if (c.severeFindings > 0 && c.severeToReview === 0)
    return {
      text: `${counted(c.severeFindings, 'threat', locale)} still on this device. Reviewed, not fixed.`,
      link: alerts,
    };
  if (c.severeFindings > 0) {
    const k = Math.min(c.severeFindings, c.severeToReview);
    const from = alertSource(a);
    const text = from
      ? `${counted(k, 'alert', locale)} came from ${from}.`
      : `${counted(k, 'alert', locale)} ${k === 1 ? 'needs' : 'need'} a look.`;
    return { text, link: { label: 'Review the alert', target: 'alerts' } };
  }
  if (c.paused)
    return {
      text: `Protection is paused until ${resumeTime(s.Status.paused_until, now, locale)}.`,
      link: { label: 'Resume', target: 'resume' },
    };
  if (s.Status.attention.includes('iocs_stale'))
    return { text: 'The threat list is out of date.', link: { label: 'Open the threat list', target: 'threats' } };

  const locked = new Set(
    history.filter((h) => h.type === 'quarantine' && h.ts > 0 && nowS - h.ts <= week).map((h) => `${h.original}\u0000${h.ts}`),
  );
  if (locked.size > 0)
    return {
      text: `QuorValith locked ${counted(locked.size, 'file', locale)} this week.`,
      link: { label: 'See what was locked', target: 'quarantine' },
    };

  const sum = (f: (d: (typeof days)[number]) => number) => days.reduce((n, d) => n + f(d), 0);
  const files = sum((d) => d.files_checked);
  const stopped = sum((d) => d.threats_stopped);
  const quiet = files === 0 && stopped === 0 && sum((d) => d.projects_added) === 0 && !days.some((d) => d.iocs_updated);
  if (quiet) return null;
  if (stopped > 0) return { text: `${counted(stopped, 'threat', locale)} stopped in the last 7 days.`, link: alerts };
  if (c.toReview > c.severeToReview)
    return { text: `${counted(c.toReview - c.severeToReview, 'warning', locale)} to look at.`, link: alerts };
  return {
    text: `All quiet: ${grouped(files, locale)} ${files === 1 ? 'file' : 'files'} checked in the last 7 days, nothing harmful found.`,
    link: null,
  };
}
