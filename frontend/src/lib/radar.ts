import { fnv1a32 } from './fnv';
import type { ProjectInfo } from './records';

export interface RadarDot {
  path: string;
  name: string;
  left: number;
  top: number;
  alert: boolean;
  label: string;
}

export const radarLimit = 60;

// Each project's place comes from hashes of its path, so it keeps its place across runs.
export function radarPlace(path: string): { left: number; top: number } {
  const h = fnv1a32(path);
  const h2 = fnv1a32(`${path}\u0000`);
  return { left: 6 + (h % 8800) / 100, top: 14 + (h2 % 7200) / 100 };
}

export function radarDots(projects: ProjectInfo[]): RadarDot[] {
  let labelled = false;
  return projects.slice(0, radarLimit).map((p) => {
    const alert = p.alerts > 0;
    const label = alert && !labelled ? `⚠ Alert in ${p.name || p.path}` : '';
    if (label) labelled = true;
    return { path: p.path, name: p.name, ...radarPlace(p.path), alert, label };
  });
}
