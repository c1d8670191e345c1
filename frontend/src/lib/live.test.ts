import { inTab, liveEmpty, liveTag, liveTarget, liveText } from './live';
import { toActivity } from './records';

const ev = (e: Record<string, unknown>) => toActivity({ recent: [e] }).recent[0];

describe('live activity', () => {
  it.each([
    [{ kind: 'alert', path: '/a/b/evil.js', title: 'Loader' }, '/a/b/evil.js', 'Alert', 'alerts'],
    [{ kind: 'locked', path: '/a/b/evil.js', title: 'x' }, '/a/b/evil.js', 'Fixed', 'quarantine'],
    [{ kind: 'check', path: '/home/u/shop', title: '12 files' }, 'shop · 12 files', 'Checked', 'projects'],
    [{ kind: 'update', title: 'Threat list updated to 7' }, 'Threat list updated to 7', 'Updated', 'threats'],
    [{ kind: 'pause', title: 'Paused for 1 hour' }, 'Paused for 1 hour', 'Paused', 'guard'],
    [{ kind: 'watch', path: '/home/u/new', title: 'Watching' }, 'new · Watching', 'Watching', 'projects'],
    [{ kind: 'purge', title: 'Old copies removed' }, 'Old copies removed', 'purge', 'projects'],
  ])('%j', (e, text, tag, target) => {
    const x = ev(e);
    expect([liveText(x), liveTag(x), liveTarget(x)]).toEqual([text, tag, target]);
  });

  it.each([
    ['All', ['alert', 'locked', 'check', 'update', 'pause']],
    ['Alerts', ['alert', 'locked']],
    ['Checks', ['check']],
    ['Updates', ['update']],
  ] as const)('tab %s holds %j', (tab, kinds) => {
    const all = ['alert', 'locked', 'check', 'update', 'pause'].map((kind) => ev({ kind }));
    expect(all.filter((e) => inTab(e, tab)).map((e) => e.kind)).toEqual(kinds);
  });

  it('says why a tab is empty', () => {
    expect(liveEmpty('All')).toBe('Nothing yet. Events show up here as QuorValith checks your projects.');
    expect(liveEmpty('Checks')).toBe('Nothing here yet.');
  });
});
