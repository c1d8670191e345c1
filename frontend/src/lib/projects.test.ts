import { filterProjects, nextSort, projectOf, projectRisk, projectStatus, projectsEmpty, riskTone, sortProjects } from './projects';
import { toActivity, type ProjectInfo } from './records';

const project = (p: Record<string, unknown>): ProjectInfo => toActivity({ projects: [p] }).projects[0];

describe('project risk', () => {
  it.each([
    [{ alerts: 0, locked: 0 }, false, 0, 'ok'],
    [{ alerts: 1, locked: 0 }, false, 2, 'ok'],
    [{ alerts: 1, locked: 1 }, false, 3, 'warn'],
    [{ alerts: 1, locked: 0 }, true, 4, 'warn'],
    [{ alerts: 1, locked: 2 }, true, 6, 'warn'],
    [{ alerts: 2, locked: 0 }, true, 8, 'bad'],
    [{ alerts: 0, locked: 7 }, false, 7, 'bad'],
    [{ alerts: 9, locked: 9 }, true, 10, 'bad'],
    [{ alerts: 1e300, locked: 0 }, false, 10, 'bad'],
  ])('%j with severe findings %s is %d (%s)', (p, severe, risk, tone) => {
    expect(projectRisk(project(p), severe)).toBe(risk);
    expect(riskTone(risk)).toBe(tone);
  });
});

describe('project status', () => {
  it.each([
    [{ alerts: 1, locked: 1, last_check: 5 }, 'Alert'],
    [{ locked: 1, last_check: 5 }, 'Fixed'],
    [{ last_check: 0 }, 'Not checked'],
    [{ last_check: 5 }, 'Clean'],
  ])('%j is %s', (p, label) => {
    expect(projectStatus(project(p)).label).toBe(label);
  });

  it('explains a fixed project', () => {
    expect(projectStatus(project({ locked: 1 })).hint).toBe(
      'QuorValith removed a threat here. A copy of the original is in Quarantine.',
    );
  });
});

describe('project sorts', () => {
  const list = toActivity({
    projects: [
      { path: '/b2', name: 'beta', last_check: 10 },
      { path: '/a', name: 'alpha', last_check: 30 },
      { path: '/b1', name: 'beta', last_check: 10 },
      { path: '/z', name: 'Zed', last_check: 20, alerts: 1 },
      { path: '/c', name: 'charlie', last_check: 40, locked: 1 },
    ],
  }).projects;
  const paths = (l: ProjectInfo[]) => l.map((p) => p.path);

  it.each([
    ['Risk', ['/z', '/c', '/a', '/b1', '/b2']],
    ['Name', ['/a', '/b1', '/b2', '/c', '/z']],
    ['Last check', ['/c', '/a', '/z', '/b2', '/b1']],
  ] as const)('%s', (order, want) => {
    expect(paths(sortProjects(list, order, false))).toEqual(want);
  });

  it('cycles Risk, Name, Last check', () => {
    expect([nextSort('Risk'), nextSort('Name'), nextSort('Last check')]).toEqual(['Name', 'Last check', 'Risk']);
  });
});

describe('project of a path', () => {
  const list = toActivity({ projects: [{ path: '/home/u/code' }, { path: '/home/u/code/shop' }, { path: '/home/u/codex' }] }).projects;
  it.each([
    ['/home/u/code/shop/src/a.js', '/home/u/code/shop'],
    ['/home/u/code/other/a.js', '/home/u/code'],
    ['/home/u/codex/a.js', '/home/u/codex'],
    ['/home/u/cod/a.js', null],
  ])('%s', (path, want) => {
    expect(projectOf(path, list)?.path ?? null).toBe(want);
  });
});

describe('projects page', () => {
  const list = toActivity({
    projects: [
      { path: '/home/u/code/shop-api', name: 'shop-api' },
      { path: '/home/u/code/blog', name: 'blog' },
      { path: '/srv/tools', name: 'tools' },
    ],
  }).projects;

  it.each([
    ['', 3],
    ['shop', 1],
    ['CODE', 2],
    ['code blog', 1],
    ['code srv', 0],
    ['  ', 3],
  ])('filter %j keeps %d', (filter, n) => {
    expect(filterProjects(list, filter)).toHaveLength(n);
  });

  const view = { connected: true, listIn: true, repos: 3, total: 3, filter: '' };
  it.each([
    ['not connected', { connected: false }, 3, "QuorValith isn't running, so the project list isn't available."],
    ['list on its way', { listIn: false, total: 0 }, 0, 'Watching 3 projects. The list is on its way.'],
    ['one on its way', { listIn: false, total: 0, repos: 1 }, 0, 'Watching 1 project. The list is on its way.'],
    ['none found', { total: 0, repos: 0 }, 0, 'No projects found yet. Projects show up here as QuorValith finds them.'],
    ['none found, though counted', { total: 0 }, 0, 'No projects found yet. Projects show up here as QuorValith finds them.'],
    ['filtered out', { filter: 'zzz' }, 0, 'No project matches “zzz”.'],
    ['some shown', {}, 3, ''],
  ])('%s', (_, v, shown, want) => {
    expect(projectsEmpty({ ...view, ...v }, shown)).toBe(want);
  });
});
