import { condition } from './status';
import type { State } from './records';

export type Tone = 'good' | 'warn' | 'bad';

const week = 604_800;

// The protection score, 0 to 100; 0 when the guard is not reachable.
export function score(s: State, nowSeconds: number): number {
  if (!s.Connected) return 0;
  const st = s.Status;
  let v = 100;
  if (condition(s).paused) v -= 40;
  if (st.realtime === 'off' || st.realtime === '') v -= 20;
  if (st.attention.includes('iocs_stale')) v -= 15;
  v -= Math.min(45, 15 * (st.critical + st.high));
  v -= Math.min(15, 5 * st.warning);
  if (st.last_full <= 0 || nowSeconds - st.last_full > week) v -= 10;
  return Math.max(0, Math.min(100, v));
}

export function scoreTone(v: number): Tone {
  if (v >= 80) return 'good';
  if (v >= 50) return 'warn';
  return 'bad';
}

// The overview's gauge: danger whenever a critical or high finding stands, warning while paused.
export function gaugeTone(s: State, v: number): Tone {
  const c = condition(s);
  if (c.severeFindings > 0) return 'bad';
  if (c.paused) return 'warn';
  return scoreTone(v);
}

export const gaugeSegments = 21;

// Segment i of 21 is lit when i/20 is at most score/100.
export function litSegments(v: number): boolean[] {
  return Array.from({ length: gaugeSegments }, (_, i) => i * 100 <= v * (gaugeSegments - 1));
}
