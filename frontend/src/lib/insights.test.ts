import { activity, at, connectedState } from './fixtures';
import { insight } from './insights';
import { toHistoryEntry } from './records';

const now = new Date(2026, 2, 5, 12, 0);
const nowS = now.getTime() / 1000;
const quietDays = (files: number[], extra: Record<string, unknown> = {}) =>
  files.map((f, i) => ({ day: `2026-02-${27 + i}`, files_checked: f, ...extra }));
const busyWeek = activity({ days: quietDays([100, 200, 300, 604, 0, 0, 0]) });
const projects = [
  { path: '/home/u/code', name: 'code' },
  { path: '/home/u/code/shop-api', name: 'shop-api' },
];

describe('what we noticed', () => {
  it.each([
    ['1: severe findings all reviewed', connectedState({ critical: 1, high: 1, reviews: true, to_review: 0, to_review_severe: 0 }), busyWeek, [], '2 threats still on this device. Reviewed, not fixed.', 'See the alerts', 'alerts'],
    ['1: one reviewed threat', connectedState({ high: 1, reviews: true }), busyWeek, [], '1 threat still on this device. Reviewed, not fixed.', 'See the alerts', 'alerts'],
    ['2: named by the deepest project of the first severe alert', connectedState({ critical: 1, high: 2, warning: 1, reviews: true, to_review: 3, to_review_severe: 2 }),
      activity({ projects, recent: [
        { kind: 'alert', severity: 'WARNING', path: '/home/u/code/notes/a.md' },
        { kind: 'alert', severity: 'HIGH', path: '/home/u/code/shop-api/src/x.js' },
      ] }), [], '2 alerts came from shop-api.', 'Review the alert', 'alerts'],
    ['2: the first alert with a path when none is severe', connectedState({ high: 1 }),
      activity({ projects, recent: [
        { kind: 'check', path: '/home/u/code/shop-api' },
        { kind: 'alert', severity: 'WARNING', path: '' },
        { kind: 'alert', severity: 'WARNING', path: '/home/u/code/notes/a.md' },
      ] }), [], '1 alert came from code.', 'Review the alert', 'alerts'],
    ['2: the parent folder outside every project', connectedState({ high: 1 }),
      activity({ projects, recent: [{ kind: 'alert', severity: 'HIGH', path: '/tmp/drop/evil.js' }] }), [], '1 alert came from drop.', 'Review the alert', 'alerts'],
    ['2: without an alert event', connectedState({ critical: 2, high: 1 }), busyWeek, [], '3 alerts need a look.', 'Review the alert', 'alerts'],
    ['2: one to look at', connectedState({ critical: 2, reviews: true, to_review: 1, to_review_severe: 1 }), busyWeek, [], '1 alert needs a look.', 'Review the alert', 'alerts'],
    ['3: paused', connectedState({ paused_until: at(2026, 3, 5, 14, 30) }), busyWeek, [], 'Protection is paused until 2:30 PM.', 'Resume', 'resume'],
    ['4: stale threat list', connectedState({ level: 'attention', attention: ['iocs_stale'] }), busyWeek, [], 'The threat list is out of date.', 'Open the threat list', 'threats'],
    ['5: files locked this week, each path and time once', connectedState(), busyWeek, [
      { type: 'quarantine', original: '/a', ts: nowS - 100 },
      { type: 'quarantine', original: '/a', ts: nowS - 100 },
      { type: 'quarantine', original: '/a', ts: nowS - 50 },
      { type: 'quarantine', original: '/b', ts: nowS - 8 * 86400 },
      { type: 'restore', original: '/c', ts: nowS - 10 },
    ], 'QuorValith locked 2 files this week.', 'See what was locked', 'quarantine'],
    ['7: threats stopped', connectedState(), activity({ days: quietDays([10, 0, 0, 0, 0, 0, 0], { threats_stopped: 1 }).slice(0, 4) }), [], '4 threats stopped in the last 7 days.', 'See the alerts', 'alerts'],
    ['8: warnings to look at', connectedState({ warning: 2 }), busyWeek, [], '2 warnings to look at.', 'See the alerts', 'alerts'],
    ['8: one warning', connectedState({ reviews: true, warning: 3, to_review: 1 }), busyWeek, [], '1 warning to look at.', 'See the alerts', 'alerts'],
    ['9: all quiet', connectedState(), busyWeek, [], 'All quiet: 1,204 files checked in the last 7 days, nothing harmful found.', null, null],
    ['9: one file', connectedState(), activity({ days: quietDays([1]) }), [], 'All quiet: 1 file checked in the last 7 days, nothing harmful found.', null, null],
  ])('%s', (_, s, a, history, text, label, target) => {
    const got = insight(s, a, history.map(toHistoryEntry), now, 'en-US');
    expect(got?.text).toBe(text);
    expect(got?.link ?? null).toEqual(label ? { label, target } : null);
  });

  it.each([
    ['no days at all', activity({})],
    ['seven empty days', activity({ days: quietDays([0, 0, 0, 0, 0, 0, 0]) })],
  ])('6: no line for a week without activity (%s)', (_, a) => {
    expect(insight(connectedState({ warning: 2 }), a, [], now, 'en-US')).toBeNull();
  });

  it('counts only the last seven days', () => {
    const a = activity({ days: [{ day: '2026-02-20', threats_stopped: 9 }, ...quietDays([5, 0, 0, 0, 0, 0, 0])] });
    expect(insight(connectedState(), a, [], now, 'en-US')?.text).toBe(
      'All quiet: 5 files checked in the last 7 days, nothing harmful found.',
    );
  });
});
