import { newlyQuarantined, restorableCount, threatListChanged } from './history';
import { toHistoryEntry } from './records';

const h = (e: Record<string, unknown>) => toHistoryEntry(e);

describe('quarantine badge', () => {
  it.each([
    ['nothing', [], 0],
    ['one restorable', [h({ original: '/a', ts: 1, restorable: true, type: 'quarantine' })], 1],
    ['a path counts once', [h({ original: '/a', ts: 1, restorable: true }), h({ original: '/a', ts: 2, restorable: true })], 1],
    ['by its newest entry', [h({ original: '/a', ts: 2, restorable: false, type: 'restore' }), h({ original: '/a', ts: 1, restorable: true })], 0],
    ['two paths', [h({ original: '/a', ts: 1, restorable: true }), h({ original: '/b', ts: 1, restorable: true }), h({ original: '/c', ts: 1 })], 2],
  ])('%s', (_, list, want) => {
    expect(restorableCount(list)).toBe(want);
  });
});

describe('busy pictures', () => {
  const now = 1000;
  const old = h({ type: 'quarantine', original: '/a', ts: 500 });
  const fresh = h({ type: 'quarantine', original: '/b', ts: 995 });
  it.each([
    ['a fresh entry', [old], [fresh, old], true],
    ['an entry already shown', [fresh], [fresh], false],
    ['an old entry', [], [old], false],
    ['a fresh entry of another type', [], [h({ type: 'restore', original: '/b', ts: 999 })], false],
  ])('%s', (_, before, after, want) => {
    expect(newlyQuarantined(before, after, now)).toBe(want);
  });

  it.each([
    ['', '2026-03-01', false],
    ['2026-03-01', '', false],
    ['2026-03-01', '2026-03-01', false],
    ['2026-03-01', '2026-03-02', true],
  ])('threat list %j to %j', (a, b, want) => {
    expect(threatListChanged(a, b)).toBe(want);
  });
});
