import { daysStrip, guardFacts, threatFacts } from './facts';
import { activity, at, connectedState } from './fixtures';
import { emptyActivity, emptyState } from './records';

const now = new Date(2026, 2, 5, 12, 0); // a Thursday
const nowS = now.getTime() / 1000;
const week = activity({
  days: ['2026-02-27', '2026-02-28', '2026-03-01', '2026-03-02', '2026-03-03', '2026-03-04', '2026-03-05'].map((day, i) => ({
    day,
    iocs_updated: i === 2 || i === 5,
  })),
});
const asMap = (facts: { name: string; value: string }[]) => Object.fromEntries(facts.map((f) => [f.name, f.value]));

describe('guard facts', () => {
  it('running', () => {
    const s = connectedState({
      guard_version: '0.8.1',
      iocs_version: '2026-03-04.2',
      realtime: 'fsnotify',
      last_full: nowS - 3 * 3600,
      firewall_state: 'active',
      editors: { code: 'off', cursor: 'off' },
    });
    expect(asMap(guardFacts(s, week, now, 'en-US'))).toEqual({
      Guard: 'Running',
      'Paused until': 'Not paused',
      'Real-time watch': 'On (fsnotify)',
      'Last full check': '3 h ago',
      Version: '0.8.1',
      'Threat list': '2026-03-04.2 (yesterday)',
      'Network block': 'Active',
      'Editor hardening': 'On',
    });
  });

  it('paused, without a watch, a check or versions', () => {
    const s = connectedState({
      paused_until: at(2026, 3, 5, 14, 30),
      realtime: 'off',
      iocs_version: '',
      editors: { code: 'on' },
    });
    expect(asMap(guardFacts(s, emptyActivity, now, 'en-US'))).toMatchObject({
      Guard: 'Paused',
      'Paused until': '2:30 PM',
      'Real-time watch': 'Off',
      'Last full check': 'Not yet',
      Version: 'Unknown',
      'Threat list': 'Unknown',
      'Network block': 'Off',
      'Editor hardening': 'Off',
    });
  });

  it('not connected', () => {
    expect(asMap(guardFacts(emptyState, emptyActivity, now))).toEqual({
      Guard: 'Not running',
      'Paused until': 'Not paused',
      'Real-time watch': 'Off',
      'Last full check': 'Not yet',
      Version: 'Unknown',
      'Threat list': 'Unknown',
      'Network block': '—',
      'Editor hardening': '—',
    });
  });

  it('names the threat list version alone when its freshness is not known', () => {
    expect(asMap(guardFacts(connectedState({ iocs_version: 'v17' }), emptyActivity, now))['Threat list']).toBe('v17');
    expect(asMap(guardFacts(connectedState({ iocs_version: 'v17' }), week, now))['Threat list']).toBe('v17 (yesterday)');
  });
});

describe('threat list facts', () => {
  it.each([
    ['fresh', { iocs_version: '2026-03-05.1' }, week, ['2026-03-05.1', 'Today', '2 of 7 days', 'Up to date']],
    ['two days old', { iocs_version: '2026.03.03' }, week, ['2026.03.03', '2d ago', '2 of 7 days', 'Up to date']],
    ['stale', { iocs_version: '2026-02-01', attention: ['iocs_stale'] }, week, ['2026-02-01', '32d ago', '2 of 7 days', "Out of date. It updates itself when you're online."]],
    ['without a date', { iocs_version: 'v17' }, week, ['v17', 'Unknown', '2 of 7 days', 'Up to date']],
    ['without days', { iocs_version: '2026-03-04' }, emptyActivity, ['2026-03-04', 'Yesterday', 'Unknown', 'Up to date']],
    ['without a version', { iocs_version: '' }, week, ['Unknown', 'Unknown', '2 of 7 days', 'Unknown']],
  ])('%s', (_, status, a, want) => {
    expect(threatFacts(connectedState(status), a, now, 'en-US').map((f) => f.value)).toEqual(want);
  });

  it('knows nothing while the guard is not reachable', () => {
    const s = { ...connectedState({ iocs_version: '2026-03-05' }), Connected: false };
    expect(threatFacts(s, week, now).map((f) => f.value)).toEqual(['Unknown', 'Unknown', 'Unknown', 'Unknown']);
  });

  it('draws the days with the update days marked, the last one Today', () => {
    const strip = daysStrip(week, 'en-US');
    expect(strip.map((d) => d.label)).toEqual(['Fri', 'Sat', 'Sun', 'Mon', 'Tue', 'Wed', 'Today']);
    expect(strip.filter((d) => d.updated).map((d) => d.day)).toEqual(['2026-03-01', '2026-03-04']);
  });
});
