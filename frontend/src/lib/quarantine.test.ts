import { canAct, canView, entryFolder, entryLine, entryName, newestFirst, newestOfPath } from './quarantine';
import { toHistoryEntry } from './records';

const h = (e: Record<string, unknown>) => toHistoryEntry({ type: 'quarantine', ...e });

describe('quarantine entries', () => {
  it.each([
    ['a file', { original: '/home/u/shop/evil.js', title: 'Dropper' }, 'evil.js', '/home/u/shop', 'Dropper · Moved to quarantine'],
    ['no path', { type: 'kill', original: '', title: '' }, 'Stopped a process', '', 'Stopped a process'],
    ['an unknown type', { type: 'shred', original: '/x', title: 'T' }, 'x', '/', 'T · shred'],
    [
      'a long folder',
      { original: `/home/u/${'d'.repeat(80)}/x.js` },
      'x.js',
      `/home/u/${'d'.repeat(11)}…${'d'.repeat(28)}`,
      'Moved to quarantine',
    ],
  ])('%s', (_, e, name, folder, line) => {
    const x = h(e);
    expect(entryName(x)).toBe(name);
    expect(entryFolder(x)).toBe(folder);
    expect(entryLine(x)).toBe(line);
  });

  it('shows an outcome on the newest entry of each path only', () => {
    const list = newestFirst([
      h({ original: '/a', ts: 1, restorable: true }),
      h({ original: '/b', ts: 3, restorable: true }),
      h({ original: '/a', ts: 2, restorable: true }),
    ]);
    expect(list.map((x) => `${x.original}@${x.ts}`)).toEqual(['/b@3', '/a@2', '/a@1']);
    expect(newestOfPath(list)).toEqual([true, true, false]);
  });

  it.each([
    [{ restorable: true, original: '/a' }, true, true],
    [{ restorable: true, original: '/a', folder: true }, true, false],
    [{ restorable: false, original: '/a' }, false, false],
    [{ restorable: true, original: '' }, false, false],
  ])('%j acts %s, views %s', (e, act, view) => {
    expect(canAct(h(e))).toBe(act);
    expect(canView(h(e))).toBe(view);
  });
});
