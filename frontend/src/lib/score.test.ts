import { connectedState } from './fixtures';
import { emptyState } from './records';
import { gaugeTone, litSegments, score, scoreTone } from './score';

const now = 1_800_000_000;
const twoDaysAgo = now - 2 * 86400;

describe('score', () => {
  it.each([
    ['a healthy guard', {}, 100, 'good'],
    ['one high finding and two warnings, full check two days ago', { high: 1, warning: 2 }, 75, 'warn'],
    ['paused', { paused_until: now + 600 }, 60, 'warn'],
    ['real-time watch off', { realtime: 'off' }, 80, 'good'],
    ['real-time watch unknown', { realtime: '' }, 80, 'good'],
    ['stale threat list', { attention: ['iocs_stale'] }, 85, 'good'],
    ['severe findings count at most 45', { critical: 3, high: 4 }, 55, 'warn'],
    ['warnings count at most 15', { warning: 9 }, 85, 'good'],
    ['no full check yet', { last_full: 0 }, 90, 'good'],
    ['a full check older than a week', { last_full: now - 604_801 }, 90, 'good'],
    ['a full check exactly a week ago', { last_full: now - 604_800 }, 100, 'good'],
    ['everything wrong at once stops at 0', { paused_until: now + 1, realtime: 'off', attention: ['iocs_stale'], critical: 5, warning: 5, last_full: 0 }, 0, 'bad'],
    ['huge counts', { critical: 1e300, warning: 1e300 }, 40, 'bad'],
  ])('%s', (_, status, want, tone) => {
    const s = connectedState({ last_full: twoDaysAgo, ...status });
    expect(score(s, now)).toBe(want);
    expect(scoreTone(score(s, now))).toBe(tone);
  });

  it('is 0 when the guard is not reachable', () => {
    expect(score(emptyState, now)).toBe(0);
  });
});

describe('gauge', () => {
  it('lights 16 of 21 segments at 75 and takes the danger tone for a high finding', () => {
    const s = connectedState({ high: 1, warning: 2, last_full: twoDaysAgo });
    const v = score(s, now);
    expect(v).toBe(75);
    expect(scoreTone(v)).toBe('warn');
    expect(gaugeTone(s, v)).toBe('bad');
    const lit = litSegments(v);
    expect(lit).toHaveLength(21);
    expect(lit.filter(Boolean)).toHaveLength(16);
    expect(lit.slice(0, 16).every(Boolean)).toBe(true);
  });

  it.each([
    [0, 1],
    [4, 1],
    [5, 2],
    [50, 11],
    [99, 20],
    [100, 21],
  ])('score %d lights %d segments', (v, want) => {
    expect(litSegments(v).filter(Boolean)).toHaveLength(want);
  });

  it('takes the warning tone while paused and the score tone otherwise', () => {
    expect(gaugeTone(connectedState({ paused_until: now + 60, last_full: twoDaysAgo }), 60)).toBe('warn');
    expect(gaugeTone(connectedState({ last_full: twoDaysAgo }), 100)).toBe('good');
    expect(gaugeTone(connectedState({ warning: 9, realtime: 'off', last_full: 0 }), 45)).toBe('bad');
  });
});
