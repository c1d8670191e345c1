import { createAdapter, somethingWentWrong } from './adapter';
import { methodNumber } from './contract';
import type { Runtime } from './runtime';

function fakeRuntime(answers: Record<string, unknown | ((args: unknown[]) => unknown)>) {
  const calls: [string, unknown[]][] = [];
  const byNumber = new Map(Object.keys(answers).map((n) => [methodNumber(n), n]));
  const rt: Runtime = {
    async call(number, args) {
      const name = byNumber.get(number);
      if (!name) throw new Error(`unexpected method ${number}`);
      calls.push([name, args]);
      const a = answers[name];
      return typeof a === 'function' ? (a as (x: unknown[]) => unknown)(args) : a;
    },
    window: async () => null,
    on: () => () => {},
    emit: () => {},
    flag: () => '',
    os: () => 'linux',
  };
  return { rt, calls };
}

const boom = () => {
  throw new Error('bridge gone');
};

describe('adapter', () => {
  it('calls each method by its number with the arguments in order', async () => {
    const { rt, calls } = fakeRuntime({ Decide: '', Pause: '', MarkReviewed: '', SetScanRoots: '', FilePreview: [{}, ''] });
    const a = createAdapter(rt);
    await a.decide('d1', 'delete');
    await a.pause(60);
    await a.markReviewed(['k1'], false);
    await a.setScanRoots([]);
    await a.filePreview('alert', '/x');
    expect(calls).toEqual([
      ['Decide', ['d1', 'delete']],
      ['Pause', [60]],
      ['MarkReviewed', [['k1'], false]],
      ['SetScanRoots', [[]]],
      ['FilePreview', ['alert', '/x']],
    ]);
  });

  it.each([
    ['a missing list', { History: [null, ''] }, (a: ReturnType<typeof createAdapter>) => a.history(), { value: [], error: '' }],
    ['a list with its error', { Alerts: [null, 'QuorValith isn’t running.'] }, (a: ReturnType<typeof createAdapter>) => a.alerts(50), { value: [], error: 'QuorValith isn’t running.' }],
    ['a failed activity read', { Activity: [{ files_today: 5, days: [{}] }, 'failed'] }, (a: ReturnType<typeof createAdapter>) => a.activity(), { value: { days: [], projects: [], recent: [], files_today: 0 }, error: 'failed' }],
    ['a preview without lines', { FilePreview: [{ path: '/x', text: 'a' }, ''] }, (a: ReturnType<typeof createAdapter>) => a.filePreview('alert', '/x').then((r) => r.value.lines), []],
    ['a throw from a text method', { Scan: boom }, (a: ReturnType<typeof createAdapter>) => a.scan(), somethingWentWrong],
    ['a throw from a list method', { History: boom }, (a: ReturnType<typeof createAdapter>) => a.history(), { value: [], error: somethingWentWrong }],
    ['a reply of the wrong shape', { Settings: 'nope' }, (a: ReturnType<typeof createAdapter>) => a.settings(), { value: { notify_mode: '', scan_roots: [] }, error: somethingWentWrong }],
    ['a failed State request', { State: boom }, (a: ReturnType<typeof createAdapter>) => a.state(), null],
    ['a throwing turn-on', { TurnOn: boom }, (a: ReturnType<typeof createAdapter>) => a.turnOn(), { error: somethingWentWrong, details: '' }],
    ['a turn-on error with details', { TurnOn: { error: 'No.', details: 'exit 1' } }, (a: ReturnType<typeof createAdapter>) => a.turnOn(), { error: 'No.', details: 'exit 1' }],
    ['window style rounded', { WindowStyle: 'rounded' }, (a: ReturnType<typeof createAdapter>) => a.windowStyle(), 'rounded'],
    ['window style native', { WindowStyle: 'native' }, (a: ReturnType<typeof createAdapter>) => a.windowStyle(), 'native'],
    ['window style unknown', { WindowStyle: 'round' }, (a: ReturnType<typeof createAdapter>) => a.windowStyle(), 'square'],
    ['window style failing', { WindowStyle: boom }, (a: ReturnType<typeof createAdapter>) => a.windowStyle(), 'square'],
    ['guard installed', { GuardInstalled: true }, (a: ReturnType<typeof createAdapter>) => a.guardInstalled(), true],
    ['guard installed failing', { GuardInstalled: boom }, (a: ReturnType<typeof createAdapter>) => a.guardInstalled(), null],
  ])('normalises %s', async (_, answers, op, want) => {
    const { rt } = fakeRuntime(answers);
    expect(await op(createAdapter(rt))).toEqual(want);
  });

  it('gives up the first State request that never answers', async () => {
    vi.useFakeTimers();
    try {
      const { rt } = fakeRuntime({ State: () => new Promise(() => {}) });
      const p = createAdapter(rt).state();
      await vi.advanceTimersByTimeAsync(10_000);
      expect(await p).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('gives up a call that never answers some time after its own limit', async () => {
    vi.useFakeTimers();
    try {
      const { rt } = fakeRuntime({ Scan: () => new Promise(() => {}) });
      let got: string | undefined;
      void createAdapter(rt).scan().then((v) => (got = v));
      await vi.advanceTimersByTimeAsync(10_000);
      expect(got).toBeUndefined();
      await vi.advanceTimersByTimeAsync(30_000);
      expect(got).toBe(somethingWentWrong);
    } finally {
      vi.useRealTimers();
    }
  });
});
