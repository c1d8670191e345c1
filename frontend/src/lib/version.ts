// The app's version as the page labels it, from the app's "version" flag.
export function versionLabel(flag: string): string {
  const v = flag.trim();
  return v ? `Version ${v}` : 'Version unknown';
}
