// The facts of the guard page and the threat list page.
import { dayName } from './chart';
import { grouped } from './numbers';
import type { Activity, State } from './records';
import { condition } from './status';
import { age, freshness, resumeTime } from './times';

export interface Fact {
  name: string;
  value: string;
}

const dash = '—';

function updatedDays(a: Activity): string[] {
  return a.days.filter((d) => d.iocs_updated).map((d) => d.day);
}

export function guardFacts(s: State, a: Activity, now: Date, locale?: string): Fact[] {
  const st = s.Status;
  const on = s.Connected;
  const c = condition(s);
  const nowS = now.getTime() / 1000;
  const watching = on && st.realtime !== '' && st.realtime !== 'off';
  const fresh = freshness(st.iocs_version, updatedDays(a), now);
  return [
    { name: 'Guard', value: !on ? 'Not running' : c.paused ? 'Paused' : 'Running' },
    { name: 'Paused until', value: c.paused ? resumeTime(st.paused_until, now, locale) : 'Not paused' },
    { name: 'Real-time watch', value: watching ? `On (${st.realtime})` : 'Off' },
    { name: 'Last full check', value: st.last_full > 0 ? age(nowS - st.last_full) : 'Not yet' },
    { name: 'Version', value: st.guard_version || 'Unknown' },
    { name: 'Threat list', value: !st.iocs_version ? 'Unknown' : fresh ? `${st.iocs_version} (${fresh})` : st.iocs_version },
    { name: 'Network block', value: !on ? dash : st.firewall_state === 'active' ? 'Active' : 'Off' },
    { name: 'Editor hardening', value: !on ? dash : st.editors.every((e) => e === 'off') ? 'On' : 'Off' },
  ];
}

const capital = (t: string) => t.charAt(0).toUpperCase() + t.slice(1);

export const staleText = "Out of date. It updates itself when you're online.";

export function threatFacts(s: State, a: Activity, now: Date, locale?: string): Fact[] {
  const st = s.Status;
  const known = s.Connected;
  const version = known ? st.iocs_version : '';
  const date = version ? freshness(version, [], now) : '';
  const week = known ? a.days.slice(-7) : [];
  const updated = week.filter((d) => d.iocs_updated).length;
  return [
    { name: 'Version', value: version || 'Unknown' },
    { name: 'Version date', value: date ? capital(date) : 'Unknown' },
    {
      name: 'Updated in the last 7 days',
      value: week.length ? `${grouped(updated, locale)} of ${grouped(week.length, locale)} days` : 'Unknown',
    },
    { name: 'Status', value: !version ? 'Unknown' : st.attention.includes('iocs_stale') ? staleText : 'Up to date' },
  ];
}

export interface StripDay {
  day: string;
  label: string;
  updated: boolean;
}

// The activity's days as short weekday names, the last one "Today", with the update days marked.
export function daysStrip(a: Activity, locale?: string): StripDay[] {
  const n = a.days.length;
  return a.days.map((d, i) => ({ day: d.day, label: i === n - 1 ? 'Today' : dayName(d.day, locale), updated: d.iocs_updated }));
}
