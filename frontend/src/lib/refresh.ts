// The keys that make a list be fetched again: a list is fetched whenever its key changes.
import type { State } from './records';

const key = (parts: unknown[]) => JSON.stringify(parts);

// The activity, while connected.
export function activityKey(s: State): string {
  const st = s.Status;
  return s.Connected ? key([true, s.ActivitySeq, st.critical, st.high, st.warning, st.last_full]) : 'off';
}

// The shared history (side bar badge, search, busy picture).
export function historyKey(s: State): string {
  const st = s.Status;
  return key([s.Connected, st.critical, st.high, st.warning, st.last_full, s.Decisions.length, s.ActivitySeq]);
}

// The alerts page.
export function alertsKey(s: State): string {
  const st = s.Status;
  return key([s.Connected, st.critical, st.high, st.warning, st.to_review, st.last_full]);
}

// The quarantine page.
export function quarantineKey(s: State): string {
  const st = s.Status;
  return key([s.Connected, st.critical, st.high, st.warning, st.last_full]);
}
