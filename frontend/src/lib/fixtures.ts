import { toActivity, toState, type Activity, type State } from './records';

// A connected State with the given status fields over a healthy guard.
export function connectedState(status: Record<string, unknown> = {}, extra: Record<string, unknown> = {}): State {
  return toState({
    Connected: true,
    Status: { level: 'protected', realtime: 'fsnotify', iocs_version: '2026-03-01.1', repos: 2, ...status },
    Decisions: [],
    Scan: null,
    LastError: '',
    ActivitySeq: 0,
    ...extra,
  });
}

export function activity(a: Record<string, unknown>): Activity {
  return toActivity(a);
}

// Seconds since 1970 of a local time.
export function at(y: number, mo: number, d: number, h = 12, mi = 0, s = 0): number {
  return new Date(y, mo - 1, d, h, mi, s).getTime() / 1000;
}
