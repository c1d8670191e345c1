import { at } from './fixtures';
import { age, eventTime, freshness, parseDay, resumeTime, sinceFullCheck } from './times';

const now = new Date(2026, 2, 5, 12, 0); // a Thursday
const nowS = now.getTime() / 1000;

describe('ages', () => {
  it.each([
    [-5, 'just now'],
    [59, 'just now'],
    [59 * 60, '59 min ago'],
    [23 * 3600, '23 h ago'],
    [47 * 3600, '1 day ago'],
    [48 * 3600, '2 days ago'],
  ])('%d s reads %s', (d, want) => {
    expect(age(d)).toBe(want);
  });

  it.each([
    [0, null],
    [nowS - 10, { value: 1, unit: 'm' }],
    [nowS - 59 * 60, { value: 59, unit: 'm' }],
    [nowS - 3600, { value: 1, unit: 'h' }],
    [nowS - 86399, { value: 23, unit: 'h' }],
    [nowS - 3 * 86400, { value: 3, unit: 'd' }],
    [nowS + 100, { value: 1, unit: 'm' }],
  ])('since the full check at %d', (last, want) => {
    expect(sinceFullCheck(last, nowS)).toEqual(want);
  });
});

describe('locale times', () => {
  it.each([
    [at(2026, 3, 5, 9, 5), '9:05 AM'],
    [at(2026, 3, 4, 23, 0), 'Wed'],
    [at(2026, 2, 27, 8, 0), 'Fri'],
    [at(2026, 2, 26, 8, 0), 'Feb 26'],
  ])('event at %d reads %s', (ts, want) => {
    expect(eventTime(ts, now, 'en-US')).toBe(want);
  });

  it.each([
    [at(2026, 3, 5, 14, 30), '2:30 PM'],
    [at(2026, 3, 6, 0, 15), 'Friday 12:15 AM'],
  ])('resume at %d reads %s', (ts, want) => {
    expect(resumeTime(ts, now, 'en-US')).toBe(want);
  });
});

describe('threat list freshness', () => {
  it.each([
    ['2026-03-05.2', [], 'today'],
    ['2026.03.04-1', [], 'yesterday'],
    ['2026-03-02', ['2026-03-05'], '3d ago'],
    ['2026-03-09', [], 'today'],
    ['v17', ['2026-03-01', '2026-03-03', 'junk'], '2d ago'],
    ['v17', [], ''],
    ['2026-02-30', [], ''],
  ])('%s with updates on %j', (version, days, want) => {
    expect(freshness(version, days, now)).toBe(want);
  });

  it('reads only real dates', () => {
    expect(parseDay('2026-13-01')).toBeNull();
    expect(parseDay('not a day')).toBeNull();
  });
});
