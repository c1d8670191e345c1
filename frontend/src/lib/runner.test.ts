import { ActionRunner, needsConfirmation, type RunnerView } from './runner';

describe('confirmation hint', () => {
  it.each([
    ['Decide', ['d1', 'keep'], true],
    ['Decide', ['d1', 'delete'], false],
    ['Pause', [15], true],
    ['Restore', ['/a'], true],
    ['Allow', ['/a'], true],
    ['SetScanRoots', [['/a']], true],
    ['Uninstall', [], true],
    ['Remove', ['/a'], false],
    ['SetNotifyMode', ['all'], false],
    ['SetStartAtLogin', [true], false],
    ['InstallUpdate', [], false],
    ['Scan', [], false],
  ])('%s %j: %s', (m, args, want) => {
    expect(needsConfirmation(m, args)).toBe(want);
  });
});

describe('action runner', () => {
  const deferred = () => {
    let resolve!: (v: string) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<string>((a, b) => ((resolve = a), (reject = b)));
    return { promise, resolve, reject };
  };

  it('runs one call at a time and ignores a second run meanwhile', async () => {
    const views: RunnerView[] = [];
    const r = new ActionRunner((v) => views.push(v));
    const first = deferred();
    const second = vi.fn(() => Promise.resolve(''));
    const p1 = r.run('keep', () => first.promise, { confirm: true });
    expect(r.view).toMatchObject({ busy: true, key: 'keep', hint: true });
    expect(await r.run('delete', second)).toBe(false);
    expect(second).not.toHaveBeenCalled();
    first.resolve('');
    expect(await p1).toBe(true);
    expect(r.view).toMatchObject({ busy: false, error: '', hint: false });
    expect(await r.run('delete', second)).toBe(true);
    expect(views.length).toBe(4);
  });

  it.each([
    ['an error text', () => Promise.resolve('QuorValith couldn\'t do that.'), "QuorValith couldn't do that.", ''],
    ['a throw', () => Promise.reject(new Error('boom')), 'Something went wrong. Please try again.', ''],
    ['success with a text', () => Promise.resolve(''), '', 'Done.'],
  ])('shows %s', async (_, call, error, success) => {
    const r = new ActionRunner();
    await r.run('x', call, { success: 'Done.' });
    expect(r.view).toMatchObject({ busy: false, error, success });
  });
});

describe('confirmation hint on the way', () => {
  it('shows the hint only from the moment the call says a change is sent', async () => {
    const r = new ActionRunner();
    let send!: () => void;
    let done!: (v: string) => void;
    const p = r.run('roots', (confirming) => {
      send = confirming;
      return new Promise<string>((a) => (done = a));
    });
    expect(r.view).toMatchObject({ busy: true, hint: false });
    send();
    expect(r.view).toMatchObject({ busy: true, hint: true });
    done('');
    await p;
    expect(r.view).toMatchObject({ busy: false, hint: false });
    send();
    expect(r.view.hint).toBe(false);
  });
});
