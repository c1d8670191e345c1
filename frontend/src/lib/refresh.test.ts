import { connectedState } from './fixtures';
import { activityKey, alertsKey, historyKey, quarantineKey } from './refresh';
import { emptyState, type State } from './records';

const base = connectedState({ critical: 1, high: 0, warning: 2, to_review: 3, last_full: 100 });
const change = (status: Record<string, unknown>, extra: Partial<State> = {}): State => ({
  ...base,
  ...extra,
  Status: { ...base.Status, ...status },
});

describe('page refresh keys', () => {
  it.each([
    ['connection', change({}, { Connected: false }), true, true],
    ['critical', change({ critical: 2 }), true, true],
    ['high', change({ high: 1 }), true, true],
    ['warning', change({ warning: 3 }), true, true],
    ['to review', change({ to_review: 4 }), true, false],
    ['last full check', change({ last_full: 200 }), true, true],
    ['activity sequence', change({}, { ActivitySeq: 9 }), false, false],
    ['repos', change({ repos: 9 }), false, false],
  ])('a change of %s refreshes alerts %s, quarantine %s', (_, s, alerts, quarantine) => {
    expect(alertsKey(s) !== alertsKey(base)).toBe(alerts);
    expect(quarantineKey(s) !== quarantineKey(base)).toBe(quarantine);
  });

  it('keeps the activity still while not connected and the history on its own key', () => {
    expect(activityKey(emptyState)).toBe(activityKey({ ...emptyState, ActivitySeq: 5 }));
    expect(activityKey(change({}, { ActivitySeq: 9 }))).not.toBe(activityKey(base));
    expect(historyKey(change({}, { Decisions: [{ id: 'd', path: '', title: '', severity: '', question: '', options: [] }] }))).not.toBe(
      historyKey(base),
    );
  });
});
