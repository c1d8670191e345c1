// Times and ages in the user's locale. Times are seconds since 1970.

const day = 86400;

function startOfDay(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

function sameDay(a: Date, b: Date): boolean {
  return startOfDay(a) === startOfDay(b);
}

function hourMinute(d: Date, locale?: string): string {
  return d.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
}

// Whole days from the day of `then` to the day of `now` (local midnights).
export function daysBetween(then: Date, now: Date): number {
  return Math.round((startOfDay(now) - startOfDay(then)) / (day * 1000));
}

// When a pause ends: the time when today, else the full weekday name and the time.
export function resumeTime(ts: number, now: Date, locale?: string): string {
  const d = new Date(ts * 1000);
  if (sameDay(d, now)) return hourMinute(d, locale);
  return `${d.toLocaleDateString(locale, { weekday: 'long' })} ${hourMinute(d, locale)}`;
}

// An event's time: the time when today, the short weekday within the last 6 days, else the day
// and the short month name.
export function eventTime(ts: number, now: Date, locale?: string): string {
  const d = new Date(ts * 1000);
  const days = daysBetween(d, now);
  if (days === 0) return hourMinute(d, locale);
  if (days > 0 && days <= 6) return d.toLocaleDateString(locale, { weekday: 'short' });
  return d.toLocaleDateString(locale, { day: 'numeric', month: 'short' });
}

// An age in the tray's words.
export function age(secondsAgo: number): string {
  if (secondsAgo < 60) return 'just now';
  if (secondsAgo < 3600) return `${Math.floor(secondsAgo / 60)} min ago`;
  if (secondsAgo < day) return `${Math.floor(secondsAgo / 3600)} h ago`;
  if (secondsAgo < 2 * day) return '1 day ago';
  return `${Math.floor(secondsAgo / day)} days ago`;
}

// The time since the last full check as a number and a unit; null without one.
export function sinceFullCheck(lastFull: number, nowSeconds: number): { value: number; unit: 'm' | 'h' | 'd' } | null {
  if (lastFull <= 0) return null;
  const d = Math.max(0, nowSeconds - lastFull);
  if (d < 3600) return { value: Math.max(1, Math.floor(d / 60)), unit: 'm' };
  if (d < day) return { value: Math.floor(d / 3600), unit: 'h' };
  return { value: Math.floor(d / day), unit: 'd' };
}

// A day key "2026-03-05" (or with dots) as a local date; null when it is not one.
export function parseDay(key: string): Date | null {
  const m = /^(\d{4})[-.](\d{2})[-.](\d{2})/.exec(key);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return d.getMonth() === Number(m[2]) - 1 && d.getDate() === Number(m[3]) ? d : null;
}

// How fresh the threat list is: the date its version starts with, else the newest day of an
// update in the activity; "today", "yesterday" or "3d ago"; empty when neither is known.
export function freshness(version: string, updatedDays: string[], now: Date): string {
  let d = parseDay(version);
  if (!d) {
    const days = updatedDays.map(parseDay).filter((x): x is Date => x !== null);
    d = days.length ? days.reduce((a, b) => (a > b ? a : b)) : null;
  }
  if (!d) return '';
  const n = daysBetween(d, now);
  if (n <= 0) return 'today';
  if (n === 1) return 'yesterday';
  return `${n}d ago`;
}
