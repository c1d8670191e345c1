import { versionLabel } from './version';
import { effectiveTheme, storedTheme } from './theme';
import { maxCount, toState } from './records';

describe('State from the app', () => {
  it('takes empty values for missing, null and wrong-typed fields', () => {
    const s = toState({ Connected: 'yes', Status: null, Decisions: 'none', Scan: [], LastError: 5, ActivitySeq: '3' });
    expect(s).toMatchObject({ Connected: false, Decisions: [], Scan: null, LastError: '', ActivitySeq: 0 });
    expect(s.Status).toMatchObject({ level: '', critical: 0, attention: [], editors: [], paused_until: 0 });
    expect(toState(null)).toEqual(toState({}));
    expect(toState('garbage')).toEqual(toState({}));
  });

  it('keeps counts whole and bounded', () => {
    const s = toState({ Connected: true, Status: { critical: 1e308, warning: -3, high: 2.7, repos: Infinity } });
    expect(s.Status).toMatchObject({ critical: maxCount, warning: 0, high: 2, repos: 0 });
  });

  it('reads the editors map and drops decisions without an id', () => {
    const s = toState({
      Connected: true,
      Status: { editors: { vscode: 'off', cursor: 'on' } },
      Decisions: [{ id: 'd1', options: ['keep', 7, 'delete'] }, { title: 'no id' }, null],
      Scan: { Done: 3, Total: 'ten' },
    });
    expect(s.Status.editors).toEqual(['off', 'on']);
    expect(s.Decisions.map((d) => [d.id, d.options])).toEqual([['d1', ['keep', 'delete']]]);
    expect(s.Scan).toEqual({ Done: 3, Total: 0, Current: '' });
  });
});

describe('theme', () => {
  it.each([
    ['light', false, 'light'],
    ['dark', true, 'dark'],
    [null, true, 'light'],
    [null, false, 'dark'],
    ['{"x":1}', true, 'light'],
    ['DARK', false, 'dark'],
  ])('stored %j, system prefers light %s: %s', (v, light, want) => {
    expect(effectiveTheme(storedTheme(v), light)).toBe(want);
  });
});

describe('version label', () => {
  it.each([
    ['0.8.0', 'Version 0.8.0'],
    ['', 'Version unknown'],
    ['  ', 'Version unknown'],
  ])('%j', (flag, want) => {
    expect(versionLabel(flag)).toBe(want);
  });
});
