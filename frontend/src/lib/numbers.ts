// Counts as the page shows them.

// The locale's digit grouping: 1,204.
export function grouped(n: number, locale?: string): string {
  return n.toLocaleString(locale, { maximumFractionDigits: 0 });
}

// "1 file", "1,204 files".
export function counted(n: number, word: string, locale?: string): string {
  return `${grouped(n, locale)} ${n === 1 ? word : `${word}s`}`;
}

function scaled(n: number, unit: number, suffix: string): string {
  const x = n / unit;
  const s = x < 100 ? (Math.round(x * 10) / 10).toFixed(1) : Math.round(x).toFixed(0);
  return `${s.replace(/\.0$/, '')}${suffix}`;
}

// Below 1,000 as it is; then thousands with "k" and millions with "M", one decimal below 100 of
// that size and none from 100, a trailing ".0" dropped.
export function compact(n: number): string {
  if (!Number.isFinite(n) || n < 0) n = 0;
  if (n < 1000) return String(Math.round(n));
  if (n < 1_000_000) {
    const k = scaled(n, 1000, 'k');
    // 999,950 rounds to a thousand thousands: that is a million.
    return k === '1000k' ? '1M' : k;
  }
  return scaled(n, 1_000_000, 'M');
}
