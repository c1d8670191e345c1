// Paths as the pages show them: names, folders, the home folder as "~" and long paths shortened
// in the middle. Both "/" and "\" separate folders, so paths from any system read right.

const separators = /[\\/]/;

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
}

// The last part of a path, trailing separators ignored.
export function baseName(path: string): string {
  const parts = path.split(/[\\/]+/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

// The part before the last separator, empty for none or a leading one.
export function parentFolder(path: string): string {
  const i = lastSeparator(path);
  return i > 0 ? path.slice(0, i) : '';
}

// The "folder" of a path: the part before its last separator; "/" when that separator is the
// first character, empty when there is none.
export function folderOf(path: string): string {
  const i = lastSeparator(path);
  if (i < 0) return '';
  if (i === 0) return path[0] === '\\' ? '\\' : '/';
  return path.slice(0, i);
}

const homes = [/^\/(?:home|Users)\/[^/]+(?=\/|$)/, /^[A-Za-z]:\\Users\\[^\\]+(?=\\|$)/];

// The home folder at the start of a path (the first folder below /home/ or /Users/, or below
// \Users\ on a drive) written "~".
export function homeShort(path: string): string {
  for (const re of homes) if (re.test(path)) return path.replace(re, '~');
  return path;
}

// A path longer than its room keeps its first ceil(0.4 × (room − 1)) characters, "…", and as
// much of its end as makes exactly the room. Characters are code points, so a pair is never split.
export function shortenPath(path: string, room = 60): string {
  const chars = Array.from(path);
  if (chars.length <= room || room < 2) return path;
  const head = Math.ceil((2 * (room - 1)) / 5);
  const tail = room - head - 1;
  return `${chars.slice(0, head).join('')}…${chars.slice(chars.length - tail).join('')}`;
}

// Whether a path names a ".git" folder itself.
export function isGitFolder(path: string): boolean {
  return baseName(path) === '.git';
}

// Whether a path is the folder or lies inside it.
export function inFolder(path: string, folder: string): boolean {
  const root = folder.replace(/[\\/]+$/, '');
  if (root === '') return folder !== '' && separators.test(path[0] ?? '');
  return path === root || path === folder || (path.startsWith(root) && separators.test(path[root.length] ?? ''));
}
