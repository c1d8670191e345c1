// What the page scenarios share: the States the fake bridge answers with, opening the page on
// the fake bridge, and short ways to find texts and read the recorded calls.
import { fakeBridge } from './harness.mjs';

export const disconnected = { Connected: false, Status: {}, Decisions: null, Scan: null, LastError: '', ActivitySeq: 0 };
export const protectedStatus = {
  guard_version: '0.8.0',
  iocs_version: '2026-03-01.1',
  realtime: 'fsnotify',
  repos: 3,
  level: 'protected',
  last_full: Math.floor(Date.now() / 1000) - 3600,
  editors: { vscode: 'off' },
  reviews: true,
};
export const connected = (extra = {}) => ({ ...disconnected, Connected: true, Status: protectedStatus, Decisions: [], ...extra });
export const quietActivity = [{ days: [], projects: [], recent: [], files_today: 0 }, ''];

export const base = {
  AppLocation: { temporary: false, message: '' },
  WindowStyle: 'rounded',
  Activity: quietActivity,
  History: [[], ''],
  Alerts: [[], ''],
};

export async function open(page, url, answers, opts) {
  await page.addInitScript(fakeBridge({ ...base, ...answers }, opts));
  await page.goto(url);
}

export const text = (page, t) => page.getByText(t, { exact: true });
export const fake = (page, fn, arg) => page.evaluate(fn, arg);
export const calls = (page, name) => fake(page, (n) => window.__fake.callsOf(n), name);
