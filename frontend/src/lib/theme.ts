export type Theme = 'light' | 'dark';

export const themeKey = 'qv-appearance';

// The stored choice; anything else under the key means "follow the system".
export function storedTheme(value: string | null): Theme | null {
  return value === 'light' || value === 'dark' ? value : null;
}

export function effectiveTheme(stored: Theme | null, systemPrefersLight: boolean): Theme {
  return stored ?? (systemPrefersLight ? 'light' : 'dark');
}
