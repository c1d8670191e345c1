import { grouped, counted } from './numbers';
import type { State } from './records';
import { baseName } from './paths';
import { age, resumeTime } from './times';

export type Kind = 'offline' | 'threat' | 'protected' | 'attention';

export interface Condition {
  kind: Kind;
  label: string;
  paused: boolean;
  canScan: boolean;
  toReview: number;
  severeToReview: number;
  severeFindings: number;
}

const labels: Record<Kind, string> = {
  offline: 'Not connected',
  threat: 'Threat found',
  protected: 'Protected',
  attention: 'Needs attention',
};

// The guard's condition as the side bar, the top bar and every page show it.
export function condition(s: State): Condition {
  const st = s.Status;
  const paused = s.Connected && st.paused_until > 0;
  let kind: Kind;
  if (!s.Connected) kind = 'offline';
  else if (st.level === 'threat') kind = 'threat';
  else if (st.level === 'protected' && !paused) kind = 'protected';
  else kind = 'attention';
  return {
    kind,
    label: labels[kind],
    paused,
    canScan: s.Connected && !paused && s.Scan === null,
    toReview: st.reviews ? st.to_review : st.critical + st.high + st.warning,
    severeToReview: st.reviews ? st.to_review_severe : st.critical + st.high,
    severeFindings: st.critical + st.high,
  };
}

export function statusSentence(s: State, now: Date, locale?: string): string {
  const c = condition(s);
  const st = s.Status;
  if (c.kind === 'offline') return "QuorValith isn't running. Trying again…";
  if (c.kind === 'threat') return 'QuorValith found something that needs your attention.';
  if (c.kind === 'protected') return "Files are checked as they're saved. You don't need to do anything.";
  if (c.paused) return `Protection is paused until ${resumeTime(st.paused_until, now, locale)}.`;
  if (st.service_state === 'stopped' || st.service_state === 'not_installed') return "Protection isn't running right now.";
  if (st.realtime === 'off') return "Files aren't being checked as they're saved right now. Open Settings to fix it.";
  if (st.attention.includes('iocs_stale')) return "QuorValith's threat list is out of date. It updates itself when you're online.";
  return 'Something needs your attention. Open Settings for details.';
}

export type Picture = 'threat' | 'disconnected' | 'quarantining' | 'updating' | 'scanning' | 'paused' | 'attention' | 'protected';

export interface Headline {
  picture: Picture;
  title: string;
  line: string;
}

export interface Busy {
  quarantining: boolean;
  updating: boolean;
}

// The scan's progress text: "Checking 3 of 10 · file.js", or "Getting ready…" before the total is known.
export function scanText(s: State, locale?: string): string {
  const scan = s.Scan;
  if (!scan || scan.Total === 0) return 'Getting ready…';
  const done = Math.min(scan.Done, scan.Total);
  const file = scan.Current ? ` · ${baseName(scan.Current)}` : '';
  return `Checking ${grouped(done, locale)} of ${grouped(scan.Total, locale)}${file}`;
}

export function headline(s: State, busy: Busy, now: Date, locale?: string): Headline {
  const c = condition(s);
  const sentence = statusSentence(s, now, locale);
  if (c.kind === 'threat') return { picture: 'threat', title: 'Threat found', line: sentence };
  if (c.kind === 'offline') return { picture: 'disconnected', title: 'Reconnecting…', line: sentence };
  if (busy.quarantining)
    return {
      picture: 'quarantining',
      title: 'Locking it away',
      line: "Moving the file into quarantine, where it can't do any harm.",
    };
  if (busy.updating)
    return {
      picture: 'updating',
      title: 'Getting the latest threat list',
      line: 'QuorValith is fetching the newest list of known threats.',
    };
  if (s.Scan) return { picture: 'scanning', title: 'Checking your projects', line: scanText(s, locale) };
  if (c.paused) return { picture: 'paused', title: 'Protection is paused', line: sentence };
  if (c.kind === 'attention') return { picture: 'attention', title: 'Needs attention', line: sentence };
  const repos = s.Status.repos;
  if (repos === 0) return { picture: 'protected', title: "You're protected", line: sentence };
  const last = s.Status.last_full > 0 ? ` · last full check ${age(now.getTime() / 1000 - s.Status.last_full)}` : '';
  return { picture: 'protected', title: "You're protected", line: `Watching ${counted(repos, 'project', locale)}${last}` };
}
