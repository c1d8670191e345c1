import { at, connectedState } from './fixtures';
import { emptyState, toState } from './records';
import { condition, headline, statusSentence } from './status';

const now = new Date(2026, 2, 5, 12, 0);
const nowS = now.getTime() / 1000;
const idle = { quarantining: false, updating: false };

describe('condition', () => {
  it.each([
    ['not connected', emptyState, 'offline', 'Not connected'],
    ['threat', connectedState({ level: 'threat' }), 'threat', 'Threat found'],
    ['a paused threat stays a threat', connectedState({ level: 'threat', paused_until: nowS + 60 }), 'threat', 'Threat found'],
    ['protected', connectedState(), 'protected', 'Protected'],
    ['paused while protected', connectedState({ paused_until: nowS + 60 }), 'attention', 'Needs attention'],
    ['an unknown level', connectedState({ level: 'purple' }), 'attention', 'Needs attention'],
    ['a level of the wrong type', connectedState({ level: 7 }), 'attention', 'Needs attention'],
  ])('%s', (_, s, kind, label) => {
    expect(condition(s)).toMatchObject({ kind, label });
  });

  it('counts review items from the review fields when the guard keeps them', () => {
    expect(condition(connectedState({ critical: 1, high: 2, warning: 3 }))).toMatchObject({ toReview: 6, severeToReview: 3 });
    expect(
      condition(connectedState({ critical: 1, high: 2, warning: 3, reviews: true, to_review: 2, to_review_severe: 1 })),
    ).toMatchObject({ toReview: 2, severeToReview: 1, severeFindings: 3 });
  });

  it('can scan only when connected, not paused and idle', () => {
    expect(condition(connectedState()).canScan).toBe(true);
    expect(condition(connectedState({ paused_until: nowS + 1 })).canScan).toBe(false);
    expect(condition(connectedState({}, { Scan: { Done: 1, Total: 2, Current: '' } })).canScan).toBe(false);
    expect(condition(emptyState).canScan).toBe(false);
  });
});

describe('status sentence', () => {
  it.each([
    ['offline', emptyState, "QuorValith isn't running. Trying again…"],
    ['threat', connectedState({ level: 'threat' }), 'QuorValith found something that needs your attention.'],
    ['protected', connectedState(), "Files are checked as they're saved. You don't need to do anything."],
    ['paused until later today', connectedState({ paused_until: at(2026, 3, 5, 14, 30) }), 'Protection is paused until 2:30 PM.'],
    ['paused until tomorrow', connectedState({ paused_until: at(2026, 3, 6, 9, 5) }), 'Protection is paused until Friday 9:05 AM.'],
    ['stopped service', connectedState({ level: 'attention', service_state: 'stopped' }), "Protection isn't running right now."],
    ['service not installed', connectedState({ level: 'attention', service_state: 'not_installed', realtime: 'off' }), "Protection isn't running right now."],
    ['real-time watch off', connectedState({ level: 'attention', realtime: 'off', attention: ['iocs_stale'] }), "Files aren't being checked as they're saved right now. Open Settings to fix it."],
    ['stale threat list', connectedState({ level: 'attention', attention: ['iocs_stale'] }), "QuorValith's threat list is out of date. It updates itself when you're online."],
    ['anything else', connectedState({ level: 'attention' }), 'Something needs your attention. Open Settings for details.'],
  ])('%s', (_, s, want) => {
    expect(statusSentence(s, now, 'en-US')).toBe(want);
  });
});

describe('headline', () => {
  const scanning = (Done: number, Total: number, Current = '') => ({ Scan: { Done, Total, Current } });
  it.each([
    ['threat beats everything', connectedState({ level: 'threat' }, scanning(1, 2)), { quarantining: true, updating: true }, 'threat', 'Threat found', 'QuorValith found something that needs your attention.'],
    ['offline', emptyState, idle, 'disconnected', 'Reconnecting…', "QuorValith isn't running. Trying again…"],
    ['quarantining beats updating and scanning', connectedState({}, scanning(1, 2)), { quarantining: true, updating: true }, 'quarantining', 'Locking it away', "Moving the file into quarantine, where it can't do any harm."],
    ['updating beats scanning', connectedState({}, scanning(1, 2)), { quarantining: false, updating: true }, 'updating', 'Getting the latest threat list', 'QuorValith is fetching the newest list of known threats.'],
    ['scanning', connectedState({}, scanning(1234, 5000, '/home/u/shop/src/index.js')), idle, 'scanning', 'Checking your projects', 'Checking 1,234 of 5,000 · index.js'],
    ['scan counts past the total', connectedState({}, scanning(9, 5)), idle, 'scanning', 'Checking your projects', 'Checking 5 of 5'],
    ['scan getting ready', connectedState({}, scanning(0, 0)), idle, 'scanning', 'Checking your projects', 'Getting ready…'],
    ['paused beats attention', connectedState({ paused_until: at(2026, 3, 5, 14, 30) }), idle, 'paused', 'Protection is paused', 'Protection is paused until 2:30 PM.'],
    ['attention', connectedState({ level: 'attention', realtime: 'off' }), idle, 'attention', 'Needs attention', "Files aren't being checked as they're saved right now. Open Settings to fix it."],
    ['one project', connectedState({ repos: 1 }), idle, 'protected', "You're protected", 'Watching 1 project'],
    ['projects and a full check', connectedState({ repos: 12, last_full: nowS - 3 * 3600 }), idle, 'protected', "You're protected", 'Watching 12 projects · last full check 3 h ago'],
    ['no projects', connectedState({ repos: 0 }), idle, 'protected', "You're protected", "Files are checked as they're saved. You don't need to do anything."],
  ])('%s', (_, s, busy, picture, title, line) => {
    expect(headline(s, busy, now, 'en-US')).toEqual({ picture, title, line });
  });

  it('reads a scan of the wrong shape as none', () => {
    const s = toState({ Connected: true, Status: { level: 'protected', repos: 1 }, Scan: 'busy' });
    expect(headline(s, idle, now, 'en-US').picture).toBe('protected');
  });
});
