import { baseName, folderOf, homeShort, inFolder, isGitFolder, shortenPath } from './paths';

describe('shortened paths', () => {
  const path = (n: number) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');

  it.each([
    [60, 24, 35],
    [48, 19, 28],
    [64, 26, 37],
  ])('room %d keeps %d characters, "…", then %d', (room, head, tail) => {
    const p = `/home/u/${path(200)}`;
    const s = shortenPath(p, room);
    expect(Array.from(s)).toHaveLength(room);
    expect(s).toBe(`${p.slice(0, head)}…${p.slice(p.length - tail)}`);
  });

  it.each([
    ['at its room', path(60), 60, path(60)],
    ['shorter', '/a/b', 60, '/a/b'],
    ['one over', path(61), 60, `${path(61).slice(0, 24)}…${path(61).slice(26)}`],
  ])('leaves a path %s whole or cuts it once', (_, p, room, want) => {
    expect(shortenPath(p, room)).toBe(want);
  });

  it('never splits a character beyond U+FFFF', () => {
    const p = '😀'.repeat(100);
    const s = shortenPath(p, 60);
    expect(Array.from(s)).toHaveLength(60);
    expect(s).toBe(`${'😀'.repeat(24)}…${'😀'.repeat(35)}`);
  });

  it('takes 60 as the room by default', () => {
    expect(Array.from(shortenPath(path(100)))).toHaveLength(60);
  });
});

describe('home folder', () => {
  it.each([
    ['/home/ana/code/shop', '~/code/shop'],
    ['/home/ana', '~'],
    ['/Users/ana/code', '~/code'],
    ['C:\\Users\\ana\\code\\shop', '~\\code\\shop'],
    ['d:\\Users\\ana', '~'],
    ['/home/', '/home/'],
    ['/srv/home/ana/x', '/srv/home/ana/x'],
    ['/homely/ana/x', '/homely/ana/x'],
    ['C:\\Program Files\\x', 'C:\\Program Files\\x'],
  ])('%s reads %s', (p, want) => {
    expect(homeShort(p)).toBe(want);
  });
});

describe('folders and names', () => {
  it.each([
    ['/home/u/a.js', '/home/u', 'a.js'],
    ['/a.js', '/', 'a.js'],
    ['a.js', '', 'a.js'],
    ['C:\\code\\a.js', 'C:\\code', 'a.js'],
    ['/home/u/code/', '/home/u/code', 'code'],
  ])('%s is in %j and named %j', (p, folder, name) => {
    expect(folderOf(p)).toBe(folder);
    expect(baseName(p)).toBe(name);
  });

  it.each([
    ['/x/.git', true],
    ['/x/.git/', true],
    ['C:\\x\\.git', true],
    ['/x/.git/hooks/pre-commit', false],
    ['/x/.github', false],
    ['/x/a.git', false],
  ])('%s is a .git folder: %s', (p, want) => {
    expect(isGitFolder(p)).toBe(want);
  });

  it.each([
    ['/home/u/shop/a.js', '/home/u/shop', true],
    ['/home/u/shop', '/home/u/shop', true],
    ['/home/u/shop/a.js', '/home/u/shop/', true],
    ['/home/u/shopping/a.js', '/home/u/shop', false],
    ['/home/u/a.js', '/home/u/shop', false],
    ['C:\\code\\shop\\a.js', 'C:\\code\\shop', true],
    ['/anything', '/', true],
  ])('%s lies in %s: %s', (p, folder, want) => {
    expect(inFolder(p, folder)).toBe(want);
  });
});
