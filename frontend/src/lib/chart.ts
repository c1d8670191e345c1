import type { DayStats } from './records';
import { parseDay } from './times';
import { compact } from './numbers';

// The smallest of 1, 2, 4, 8 and 10 times a power of ten that reaches the largest value; 4 for none.
export function roundedMax(values: number[]): number {
  const top = Math.max(0, ...values);
  if (top <= 0) return 4;
  for (let p = 1; ; p *= 10) {
    for (const m of [1, 2, 4, 8, 10]) if (m * p >= top) return m * p;
  }
}

export interface ChartModel {
  max: number;
  grid: { value: number; label: string }[];
  threatMax: number;
  points: { x: number; files: number; threats: number }[];
  labels: string[];
}

export const threatShare = 0.55;

// Positions are fractions of the plot: x from 0 to 1 left to right, the y values from 0 (bottom)
// to 1 (top); the threats line stays within the lower 55 %.
export function chartModel(days: DayStats[], locale?: string): ChartModel {
  const max = roundedMax(days.map((d) => d.files_checked));
  const threatMax = Math.max(4, ...days.map((d) => d.threats_stopped));
  const n = days.length;
  return {
    max,
    grid: [1, 2, 3, 4].map((q) => ({ value: (max * q) / 4, label: compact((max * q) / 4) })),
    threatMax,
    points: days.map((d, i) => ({
      x: n > 1 ? i / (n - 1) : 0.5,
      files: d.files_checked / max,
      threats: (d.threats_stopped / threatMax) * threatShare,
    })),
    labels: days.map((d, i) => (i === n - 1 ? 'Today' : dayName(d.day, locale))),
  };
}

export function dayName(key: string, locale?: string): string {
  const d = parseDay(key);
  return d ? d.toLocaleDateString(locale, { weekday: 'short' }) : key;
}

export function dayDate(key: string, locale?: string): string {
  const d = parseDay(key);
  return d ? d.toLocaleDateString(locale, { weekday: 'long', day: 'numeric', month: 'long' }) : key;
}

export function hasActivity(days: DayStats[]): boolean {
  return days.some((d) => d.files_checked > 0 || d.threats_stopped > 0 || d.projects_added > 0 || d.iocs_updated);
}
