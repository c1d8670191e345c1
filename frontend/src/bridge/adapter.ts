import { method } from './contract';
import type { Runtime } from './runtime';
import {
  emptyActivity,
  text,
  toActivity,
  toAlert,
  toAppLocation,
  toFilePreview,
  toHistoryEntry,
  toSettings,
  toState,
  toTurnOnResult,
  toUpdateInfo,
  type Activity,
  type Alert,
  type AppLocation,
  type FilePreview,
  type HistoryEntry,
  type Settings,
  type State,
  type TurnOnResult,
  type UpdateInfo,
} from '../lib/records';

export const somethingWentWrong = 'Something went wrong. Please try again.';

export interface Answer<T> {
  value: T;
  error: string;
}

export type WindowStyle = 'rounded' | 'native' | 'square';

// How long the page waits beyond a method's own limit before it gives the call up; the first
// State request is given up sooner, so that the page can show the disconnected state.
const graceMs = 30_000;
const stateWaitMs = 10_000;

function within<T>(p: Promise<T>, ms: number | null): Promise<T> {
  if (ms === null) return p;
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no answer')), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

function list<T>(v: unknown, each: (x: unknown) => T): T[] {
  return Array.isArray(v) ? v.map(each) : [];
}

export type Adapter = ReturnType<typeof createAdapter>;

// One operation per bound method; answers come back normalised and no operation throws.
export function createAdapter(rt: Runtime) {
  const raw = (name: string, args: unknown[], waitMs?: number | null) => {
    const m = method(name);
    const limit = waitMs !== undefined ? waitMs : m.limitSeconds === null ? null : m.limitSeconds * 1000 + graceMs;
    return within(Promise.resolve().then(() => rt.call(m.number, args)), limit);
  };
  // A method that answers an error text, empty on success.
  const errorText = async (name: string, ...args: unknown[]): Promise<string> => {
    try {
      return text(await raw(name, args));
    } catch {
      return somethingWentWrong;
    }
  };
  // A method that answers [value, error text].
  const pair = async <T>(name: string, args: unknown[], each: (v: unknown) => T, empty: T): Promise<Answer<T>> => {
    try {
      const r = await raw(name, args);
      if (!Array.isArray(r)) return { value: empty, error: somethingWentWrong };
      return { value: r[0] === null || r[0] === undefined ? empty : each(r[0]), error: text(r[1]) };
    } catch {
      return { value: empty, error: somethingWentWrong };
    }
  };
  const value = async <T>(name: string, each: (v: unknown) => T, fallback: T): Promise<T> => {
    try {
      return each(await raw(name, []));
    } catch {
      return fallback;
    }
  };
  const emptyPreview = toFilePreview({});
  const failedUpdate: UpdateInfo = { state: 'error', version: '', can_install: false, message: somethingWentWrong };

  return {
    // null when the request failed.
    async state(): Promise<State | null> {
      try {
        return toState(await raw('State', [], stateWaitMs));
      } catch {
        return null;
      }
    },
    // null when the request failed.
    async guardInstalled(): Promise<boolean | null> {
      try {
        return (await raw('GuardInstalled', [])) === true;
      } catch {
        return null;
      }
    },
    async turnOn(): Promise<TurnOnResult> {
      try {
        return toTurnOnResult(await raw('TurnOn', []));
      } catch {
        return { error: somethingWentWrong, details: '' };
      }
    },
    appLocation: (): Promise<AppLocation> => value('AppLocation', toAppLocation, { temporary: false, message: '' }),
    scan: () => errorText('Scan'),
    pause: (minutes: number) => errorText('Pause', minutes),
    resume: () => errorText('Resume'),
    alerts: (n: number): Promise<Answer<Alert[]>> => pair('Alerts', [n], (v) => list(v, toAlert), []),
    markReviewed: (keys: string[], all: boolean) => errorText('MarkReviewed', keys, all),
    history: (): Promise<Answer<HistoryEntry[]>> => pair('History', [], (v) => list(v, toHistoryEntry), []),
    activity: async (): Promise<Answer<Activity>> => {
      const a = await pair('Activity', [], toActivity, emptyActivity);
      return a.error ? { value: emptyActivity, error: a.error } : a;
    },
    restore: (path: string) => errorText('Restore', path),
    allow: (path: string) => errorText('Allow', path),
    remove: (path: string) => errorText('Remove', path),
    decide: (id: string, answer: string) => errorText('Decide', id, answer),
    filePreview: (source: string, path: string): Promise<Answer<FilePreview>> =>
      pair('FilePreview', [source, path], toFilePreview, emptyPreview),
    settings: (): Promise<Answer<Settings>> => pair('Settings', [], toSettings, { notify_mode: '', scan_roots: [] }),
    setNotifyMode: (mode: string) => errorText('SetNotifyMode', mode),
    setScanRoots: (roots: string[]) => errorText('SetScanRoots', roots),
    chooseFolder: () => value('ChooseFolder', text, ''),
    startAtLogin: () => value('StartAtLogin', (v) => v === true, false),
    setStartAtLogin: (on: boolean) => errorText('SetStartAtLogin', on),
    uninstall: () => errorText('Uninstall'),
    quit: async () => void (await errorText('Quit')),
    updateStatus: () => value('UpdateStatus', toUpdateInfo, failedUpdate),
    checkForUpdates: () => value('CheckForUpdates', toUpdateInfo, failedUpdate),
    installUpdate: () => errorText('InstallUpdate'),
    openDownloadPage: async () => void (await errorText('OpenDownloadPage')),
    version: () => value('Version', text, ''),
    windowStyle: (): Promise<WindowStyle> =>
      value('WindowStyle', (v) => (v === 'rounded' || v === 'native' ? v : 'square'), 'square' as WindowStyle),
  };
}
