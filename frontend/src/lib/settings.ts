// The settings page's choices and the decisions behind them.
import type { Theme } from './theme';
import type { UpdateInfo } from './records';

export const notifyChoices = [
  { mode: 'all', label: 'Keep me updated' },
  { mode: 'problems', label: 'Only when something is wrong' },
] as const;

export const appearanceChoices: readonly { theme: Theme | null; label: string }[] = [
  { theme: null, label: 'Same as the system' },
  { theme: 'light', label: 'Light' },
  { theme: 'dark', label: 'Dark' },
];

// Folders compare exactly, except on Windows, where case does not count.
function sameFolder(os: string) {
  return os === 'windows' ? (a: string, b: string) => a.toLowerCase() === b.toLowerCase() : (a: string, b: string) => a === b;
}

// The watched folders with one added; null when it is already there (nothing to send).
export function withFolder(roots: string[], folder: string, os: string): string[] | null {
  const same = sameFolder(os);
  if (folder === '' || roots.some((r) => same(r, folder))) return null;
  return [...roots, folder];
}

// The watched folders with one taken away; null when it is not there (nothing to send).
export function withoutFolder(roots: string[], folder: string, os: string): string[] | null {
  const same = sameFolder(os);
  if (!roots.some((r) => same(r, folder))) return null;
  return roots.filter((r) => !same(r, folder));
}

export interface UpdateRow {
  error: boolean;
  install: boolean;
  download: boolean;
  check: boolean;
}

export const downloadNote =
  "QuorValith can't update itself in the folder it's in, so get the new version from the website.";

// Which parts of the version row show for an update state; no buttons when updates are off.
export function updateRow(u: UpdateInfo): UpdateRow {
  const on = u.state !== 'off';
  const available = on && u.state === 'available';
  return {
    error: u.state === 'error',
    install: available && u.can_install,
    download: available && !u.can_install,
    check: on,
  };
}
