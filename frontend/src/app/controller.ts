import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import type { Adapter } from '../bridge/adapter';
import { listen, reportViolations } from '../bridge/events';
import type { Runtime } from '../bridge/runtime';
import { newlyQuarantined, threatListChanged } from '../lib/history';
import type { Page } from '../lib/nav';
import { emptyActivity, emptyState, type Activity, type AppLocation, type HistoryEntry } from '../lib/records';
import {
  asksInstalled,
  chooseScreen,
  connected,
  initialScreen,
  installedRetryMs,
  screenReducer,
  slowStartMs,
  unreachableMs,
} from '../lib/screen';
import { activityKey, historyKey } from '../lib/refresh';
import { effectiveTheme, storedTheme, themeKey, type Theme } from '../lib/theme';
import { useRunner } from './useRunner';

// The file the viewer shows, and the page it was opened from.
export interface ViewedFile {
  source: 'alert' | 'quarantine';
  path: string;
  from: Page;
}

export interface Toast {
  id: number;
  text: string;
}

const toastMs = 5000;
const quarantiningMs = 3000;
const updatingMs = 2000;
const historyDelayMs = 1000;
const clockMs = 30_000;

function readStoredTheme(): Theme | null {
  try {
    return storedTheme(window.localStorage.getItem(themeKey));
  } catch {
    return null;
  }
}

function systemPrefersLight(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: light)').matches;
}

// Everything the page keeps: the screen model and its timers, events from the app, the current
// page, toasts, the theme and the shared lists that the State drives.
export function useController(rt: Runtime, api: Adapter) {
  const [model, dispatch] = useReducer(screenReducer, initialScreen);
  const state = model.state ?? emptyState;
  const isConnected = connected(model);
  const [page, setPage] = useState<Page>('overview');
  const [focus, setFocus] = useState('');
  const [alertsFolder, setAlertsFolder] = useState('');
  const [file, setFile] = useState<ViewedFile | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [stored, setStored] = useState<Theme | null>(readStoredTheme);
  const [prefersLight, setPrefersLight] = useState(systemPrefersLight);
  const [location, setLocation] = useState<AppLocation>({ temporary: false, message: '' });
  const [activity, setActivity] = useState<Activity>(emptyActivity);
  const [activityError, setActivityError] = useState('');
  const [activityIn, setActivityIn] = useState(false);
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [quarantining, setQuarantining] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [now, setNow] = useState(() => new Date());
  const [turnOnView, turnOnRunner] = useRunner();
  const [turnOnDetails, setTurnOnDetails] = useState('');
  const toastId = useRef(0);

  const toast = useCallback((text: string) => {
    const id = ++toastId.current;
    setToasts((t) => [...t, { id, text }]);
    setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), toastMs);
  }, []);
  const dismiss = useCallback((id: number) => setToasts((t) => t.filter((x) => x.id !== id)), []);

  // Opens a page; the path is the project in focus on the projects page and the folder that
  // limits the alerts page.
  const open = useCallback((p: Page, path = '') => {
    setPage(p);
    setFocus(p === 'projects' ? path : '');
    setAlertsFolder(p === 'alerts' ? path : '');
  }, []);

  const viewFile = useCallback((f: ViewedFile) => {
    setFile(f);
    setPage('file');
  }, []);
  // Closes the file viewer: back to its page as it was left.
  const closeFile = useCallback(() => setPage(file?.from ?? 'overview'), [file]);

  // Events first, then the one State request: an event that arrives before its answer wins.
  useEffect(() => {
    const stopEvents = listen(rt, {
      state: (s) => dispatch({ type: 'state', state: s }),
      navigate: (p) => open(p),
      toast,
    });
    let live = true;
    void api.state().then((s) => live && dispatch({ type: 'firstState', state: s ?? emptyState }));
    void api.appLocation().then((l) => live && setLocation(l));
    return () => {
      live = false;
      stopEvents();
    };
  }, [rt, api, open, toast]);

  useEffect(() => reportViolations(rt, document), [rt]);

  // Unreachable for 5 s since the connection last changed, or since the page loaded.
  useEffect(() => {
    if (isConnected) return;
    const t = setTimeout(() => dispatch({ type: 'unreachable' }), unreachableMs);
    return () => clearTimeout(t);
  }, [isConnected]);

  const asking = asksInstalled(model);
  useEffect(() => {
    if (!asking) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      const yes = await api.guardInstalled();
      if (!live) return;
      if (yes !== null) dispatch({ type: 'installed', yes });
      if (yes !== true) timer = setTimeout(ask, installedRetryMs);
    };
    void ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [asking, api]);

  useEffect(() => {
    if (!model.starting) return;
    const t = setTimeout(() => dispatch({ type: 'startTimedOut' }), slowStartMs);
    return () => clearTimeout(t);
  }, [model.starting]);

  const turnOn = useCallback(
    () =>
      turnOnRunner.run('turnOn', async () => {
        const r = await api.turnOn();
        setTurnOnDetails(r.details);
        if (!r.error) dispatch({ type: 'turnedOn' });
        return r.error;
      }),
    [api, turnOnRunner],
  );

  const st = state.Status;
  const activityAt = activityKey(state);
  useEffect(() => {
    let live = true;
    void api.activity().then((a) => {
      if (!live) return;
      setActivity(a.value);
      setActivityError(activityAt === 'off' ? '' : a.error);
      if (!a.error && activityAt !== 'off') setActivityIn(true);
    });
    return () => {
      live = false;
    };
  }, [activityAt, api]);

  const historyAt = historyKey(state);
  const historyFetched = useRef(false);
  const lastHistory = useRef<HistoryEntry[]>([]);
  useEffect(() => {
    let live = true;
    const fetch = async () => {
      const h = await api.history();
      if (!live) return;
      if (newlyQuarantined(lastHistory.current, h.value, Date.now() / 1000)) setQuarantining(true);
      lastHistory.current = h.value;
      setHistory(h.value);
    };
    const t = setTimeout(fetch, historyFetched.current ? historyDelayMs : 0);
    historyFetched.current = true;
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [historyAt, api]);

  useEffect(() => {
    if (!quarantining) return;
    const t = setTimeout(() => setQuarantining(false), quarantiningMs);
    return () => clearTimeout(t);
  }, [quarantining]);

  const lastVersion = useRef('');
  useEffect(() => {
    const v = st.iocs_version;
    if (threatListChanged(lastVersion.current, v)) setUpdating(true);
    if (v) lastVersion.current = v;
  }, [st.iocs_version]);
  useEffect(() => {
    if (!updating) return;
    const t = setTimeout(() => setUpdating(false), updatingMs);
    return () => clearTimeout(t);
  }, [updating]);

  useEffect(() => {
    const t = setInterval(() => setNow(new Date()), clockMs);
    return () => clearInterval(t);
  }, []);
  // A new State is a good moment to move relative times on too.
  useEffect(() => setNow(new Date()), [model.state]);

  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const q = window.matchMedia('(prefers-color-scheme: light)');
    const fn = () => setPrefersLight(q.matches);
    q.addEventListener?.('change', fn);
    return () => q.removeEventListener?.('change', fn);
  }, []);
  const theme = effectiveTheme(stored, prefersLight);
  useEffect(() => {
    document.documentElement.classList.toggle('dark', theme === 'dark');
    document.documentElement.classList.toggle('light', theme === 'light');
  }, [theme]);
  // The chosen look, or null to follow the system (then nothing is stored).
  const setAppearance = useCallback((next: Theme | null) => {
    try {
      if (next) window.localStorage.setItem(themeKey, next);
      else window.localStorage.removeItem(themeKey);
    } catch {
      // Storage refused: the choice lasts for this page only.
    }
    setStored(next);
  }, []);
  const toggleTheme = useCallback(() => setAppearance(theme === 'dark' ? 'light' : 'dark'), [theme, setAppearance]);

  const screen = chooseScreen(model);
  const busy = useMemo(() => ({ quarantining: quarantining || removing, updating }), [quarantining, removing, updating]);

  return {
    rt,
    api,
    model,
    screen,
    state,
    now,
    page,
    focus,
    alertsFolder,
    open,
    file,
    viewFile,
    closeFile,
    toasts,
    toast,
    dismiss,
    theme,
    appearance: stored,
    setAppearance,
    toggleTheme,
    location,
    activity,
    activityError,
    activityIn,
    history,
    busy,
    setRemoving,
    turnOn,
    turnOnView,
    turnOnDetails,
    removed: () => dispatch({ type: 'removed' }),
  };
}

export type Controller = ReturnType<typeof useController>;
