import type { State } from './records';

export type Installed = 'undecided' | 'yes' | 'no';

export interface ScreenModel {
  state: State | null;
  // A "qv:state" arrived; the answer to the first State request is ignored from then on.
  heard: boolean;
  installed: Installed;
  wasConnected: boolean;
  starting: boolean;
  slow: boolean;
  removed: boolean;
  startReady: boolean;
}

export const initialScreen: ScreenModel = {
  state: null,
  heard: false,
  installed: 'undecided',
  wasConnected: false,
  starting: false,
  slow: false,
  removed: false,
  startReady: false,
};

export type ScreenEvent =
  | { type: 'state'; state: State }
  | { type: 'firstState'; state: State }
  | { type: 'installed'; yes: boolean }
  // The guard has stayed unreachable for 5 seconds since the connection changed (or the page loaded).
  | { type: 'unreachable' }
  | { type: 'turnedOn' }
  // Starting has lasted 60 seconds.
  | { type: 'startTimedOut' }
  | { type: 'removed' };

export const unreachableMs = 5000;
export const installedRetryMs = 5000;
export const slowStartMs = 60_000;

export const connected = (m: ScreenModel) => m.state?.Connected === true;

function withState(m: ScreenModel, s: State): ScreenModel {
  const next: ScreenModel = { ...m, state: s };
  if (s.Connected !== connected(m)) next.startReady = false;
  if (s.Connected) return { ...next, wasConnected: true, starting: false, slow: false, installed: 'undecided' };
  return next;
}

export function screenReducer(m: ScreenModel, e: ScreenEvent): ScreenModel {
  switch (e.type) {
    case 'state':
      return withState({ ...m, heard: true }, e.state);
    case 'firstState':
      return m.heard || m.state ? m : withState(m, e.state);
    case 'installed':
      return connected(m) ? m : { ...m, installed: e.yes ? 'yes' : 'no' };
    case 'unreachable':
      if (connected(m)) return m;
      return {
        ...m,
        startReady: true,
        installed: m.installed === 'undecided' ? (m.wasConnected ? 'yes' : 'no') : m.installed,
      };
    case 'turnedOn':
      return connected(m) ? m : { ...m, starting: true, slow: false };
    case 'startTimedOut':
      return m.starting && !connected(m) ? { ...m, starting: false, slow: true } : m;
    case 'removed':
      return { ...m, removed: true };
  }
}

// Whether the page asks the app if the guard is installed.
export function asksInstalled(m: ScreenModel): boolean {
  return !connected(m) && !m.starting && m.installed !== 'yes' && !m.removed;
}

export type Screen = 'removed' | 'loading' | 'welcome' | 'main';

export function chooseScreen(m: ScreenModel): Screen {
  if (m.removed) return 'removed';
  const on = connected(m);
  if (!m.state || (!on && !m.starting && m.installed === 'undecided' && !m.wasConnected)) return 'loading';
  if (!on && (m.installed === 'no' || (m.starting && m.installed !== 'yes'))) return 'welcome';
  return 'main';
}
