import { connectedState } from './fixtures';
import { emptyState } from './records';
import { asksInstalled, chooseScreen, initialScreen, screenReducer, type ScreenEvent, type ScreenModel } from './screen';

const on = connectedState();
const off = emptyState;
const run = (...events: ScreenEvent[]): ScreenModel => events.reduce(screenReducer, initialScreen);

describe('screen choice', () => {
  it.each([
    ['nothing yet', [], 'loading'],
    ['a first answer that failed, before 5 s', [{ type: 'firstState', state: off }], 'loading'],
    ['not installed', [{ type: 'firstState', state: off }, { type: 'installed', yes: false }], 'welcome'],
    ['installed, guard not running', [{ type: 'firstState', state: off }, { type: 'installed', yes: true }], 'main'],
    ['undecided for 5 s, never reached', [{ type: 'firstState', state: off }, { type: 'unreachable' }], 'welcome'],
    ['connected', [{ type: 'firstState', state: on }], 'main'],
    ['lost the connection', [{ type: 'state', state: on }, { type: 'state', state: off }], 'main'],
    ['lost it for 5 s', [{ type: 'state', state: on }, { type: 'state', state: off }, { type: 'unreachable' }], 'main'],
    ['turned on, starting', [{ type: 'firstState', state: off }, { type: 'installed', yes: false }, { type: 'turnedOn' }], 'welcome'],
    ['started', [{ type: 'firstState', state: off }, { type: 'installed', yes: false }, { type: 'turnedOn' }, { type: 'state', state: on }], 'main'],
    ['slow start', [{ type: 'firstState', state: off }, { type: 'installed', yes: false }, { type: 'turnedOn' }, { type: 'startTimedOut' }], 'welcome'],
    ['removed', [{ type: 'state', state: on }, { type: 'removed' }], 'removed'],
  ] as [string, ScreenEvent[], string][])('%s: %s', (_, events, want) => {
    expect(chooseScreen(run(...events))).toBe(want);
  });
});

describe('screen rules', () => {
  it('lets a qv:state that came first win over the first answer', () => {
    const m = run({ type: 'state', state: on }, { type: 'firstState', state: off });
    expect(m.state?.Connected).toBe(true);
    expect(chooseScreen(m)).toBe('main');
  });

  it('forgets installed, starting and slow when connected', () => {
    const m = run({ type: 'installed', yes: false }, { type: 'turnedOn' }, { type: 'startTimedOut' }, { type: 'state', state: on });
    expect(m).toMatchObject({ installed: 'undecided', starting: false, slow: false, wasConnected: true });
  });

  it('takes installed from was connected after 5 s undecided', () => {
    expect(run({ type: 'state', state: on }, { type: 'state', state: off }, { type: 'unreachable' }).installed).toBe('yes');
    expect(run({ type: 'state', state: off }, { type: 'unreachable' }).installed).toBe('no');
    expect(run({ type: 'installed', yes: true }, { type: 'unreachable' }).installed).toBe('yes');
  });

  it('is start ready after 5 s unreachable and resets on a change of connection', () => {
    const ready = run({ type: 'state', state: off }, { type: 'unreachable' });
    expect(ready.startReady).toBe(true);
    expect(screenReducer(ready, { type: 'state', state: off }).startReady).toBe(true);
    expect(screenReducer(ready, { type: 'state', state: on }).startReady).toBe(false);
  });

  it('ends a slow start only while starting and unreachable', () => {
    expect(run({ type: 'turnedOn' }, { type: 'startTimedOut' })).toMatchObject({ starting: false, slow: true });
    expect(run({ type: 'turnedOn' }, { type: 'state', state: on }, { type: 'startTimedOut' })).toMatchObject({ slow: false });
    expect(run({ type: 'startTimedOut' }).slow).toBe(false);
  });

  it.each([
    ['at load', [], true],
    ['connected', [{ type: 'state', state: on }], false],
    ['starting', [{ type: 'turnedOn' }], false],
    ['installed', [{ type: 'installed', yes: true }], false],
    ['not installed: keeps asking', [{ type: 'installed', yes: false }], true],
  ] as [string, ScreenEvent[], boolean][])('asks whether the guard is installed: %s', (_, events, want) => {
    expect(asksInstalled(run(...events))).toBe(want);
  });
});
