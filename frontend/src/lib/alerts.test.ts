import { canMark, markAll, markedReviewed, shownAlerts, showsFile } from './alerts';
import { toAlert, type Alert } from './records';

const alert = (a: Record<string, unknown>): Alert => toAlert({ title: 't', path: '/home/u/shop/a.js', ...a });

describe('alerts shown', () => {
  const list = [
    alert({ ts: 10, key: 'a', path: '/home/u/shop/a.js' }),
    alert({ ts: 30, key: 'b', path: '/home/u/shopping/b.js' }),
    alert({ ts: 20, key: 'c', path: '/home/u/shop/sub/c.js' }),
    alert({ ts: 20, key: 'd', path: '/home/u/shop' }),
  ];
  it.each([
    ['unlimited, newest first', '', ['b', 'c', 'd', 'a']],
    ['limited to a folder', '/home/u/shop', ['c', 'd', 'a']],
    ['limited to a folder with a trailing separator', '/home/u/shop/', ['c', 'd', 'a']],
    ['limited to a folder without alerts', '/home/u/blog', []],
  ])('%s', (_, folder, want) => {
    expect(shownAlerts(list, folder).map((a) => a.key)).toEqual(want);
  });
});

describe('View file', () => {
  it.each<[string, Record<string, unknown>, boolean]>([
    ['a file', {}, true],
    ['no path', { path: '' }, false],
    ['a .git folder', { path: '/home/u/shop/.git' }, false],
    ['a file inside .git', { path: '/home/u/shop/.git/hooks/post-checkout' }, true],
    ...['credential_exposure', 'malicious_process', 'c2_connection', 'hidden_node', 'history_payload', 'persistence_registry'].map(
      (category): [string, Record<string, unknown>, boolean] => [category, { category }, false],
    ),
    ['another category', { category: 'loader' }, true],
  ])('%s: %s', (_, a, want) => {
    expect(showsFile(alert(a))).toBe(want);
  });
});

describe('Mark all as reviewed', () => {
  const open = alert({ key: 'k1' });
  const again = alert({ key: 'k1', ts: 5 });
  const other = alert({ key: 'k2' });
  const done = alert({ key: 'k3', reviewed: true });
  const keyless = alert({ key: '' });

  it.each([
    ['unlimited sends all', [open, other], false, true, 0, { offered: true, keys: [], all: true }],
    ['unlimited, items to review but none shown', [done], false, true, 2, { offered: true, keys: [], all: true }],
    ['unlimited, nothing to mark', [done, keyless], false, true, 0, { offered: false, keys: [], all: true }],
    ['unlimited and offline, items once counted', [done], false, false, 2, { offered: false, keys: [], all: true }],
    ['limited sends the shown keys once', [open, again, other, done, keyless], true, true, 9, { offered: true, keys: ['k1', 'k2'], all: false }],
    ['limited with nothing to mark', [done, keyless], true, true, 9, { offered: false, keys: [], all: false }],
  ])('%s', (_, shown, limited, connected, toReview, want) => {
    expect(markAll(shown, limited, connected, toReview)).toEqual(want);
  });

  it('marks the alerts at once', () => {
    const list = [open, other, keyless];
    expect(markedReviewed(list, ['k1'], false).map((a) => a.reviewed)).toEqual([true, false, false]);
    expect(markedReviewed(list, [], true).map((a) => a.reviewed)).toEqual([true, true, true]);
    expect(canMark(open)).toBe(true);
    expect(canMark(done)).toBe(false);
    expect(canMark(keyless)).toBe(false);
  });
});
