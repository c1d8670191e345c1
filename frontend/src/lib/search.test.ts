import { allotPlaces, matches, queryWords, search } from './search';
import { toActivity, toAlert, toHistoryEntry } from './records';

describe('search places', () => {
  it.each([
    [[5, 1, 4], [5, 1, 2]],
    [[10, 10, 10], [3, 3, 2]],
    [[0, 10, 10], [0, 6, 2]],
    [[0, 0, 10], [0, 0, 8]],
    [[1, 1, 1], [1, 1, 1]],
    [[2, 9, 0], [2, 6, 0]],
    [[0, 0, 0], [0, 0, 0]],
  ])('%j found shows %j', (found, want) => {
    expect(allotPlaces(found)).toEqual(want);
  });
});

describe('matching', () => {
  it.each([
    ['shop api', ['shop-api', '/home/u/code/shop-api'], true],
    ['SHOP', ['shop-api'], true],
    ['shop blog', ['shop-api', '/home/u/blog'], true],
    ['shop zed', ['shop-api', '/home/u/blog'], false],
    ['   ', ['anything'], false],
  ])('%j in %j', (q, texts, want) => {
    expect(matches(queryWords(q), texts)).toBe(want);
  });
});

describe('search', () => {
  const projects = toActivity({
    projects: Array.from({ length: 5 }, (_, i) => ({ path: `/home/u/web${i}`, name: `web${i}` })),
  }).projects;
  const alerts = [
    { ts: 1, title: 'Loader in web config', path: '/home/u/web0/vite.config.js' },
    { ts: 3, title: 'Loader in web config', path: '/home/u/web0/vite.config.js' },
    { ts: 2, title: 'Other', path: '/elsewhere' },
  ].map(toAlert);
  const history = [
    ...Array.from({ length: 4 }, (_, i) => ({ ts: 10 + i, type: 'quarantine', original: `/home/u/web${i}/x.js` })),
    { ts: 20, type: 'quarantine', original: '/home/u/web0/x.js' },
    { ts: 30, type: 'restore', original: '/home/u/web9/y.js' },
  ].map(toHistoryEntry);

  it('splits 5 projects, 1 alert and 4 quarantined files as 5, 1 and 2', () => {
    const got = search('web', projects, alerts, history);
    expect(got.map((r) => r.group)).toEqual([
      'projects', 'projects', 'projects', 'projects', 'projects', 'alerts', 'quarantine', 'quarantine',
    ]);
    expect(got.filter((r) => r.group === 'quarantine').map((r) => r.path)).toEqual(['/home/u/web0/x.js', '/home/u/web3/x.js']);
  });

  it('finds nothing for an empty query', () => {
    expect(search('  ', projects, alerts, history)).toEqual([]);
  });
});
