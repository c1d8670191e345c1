import { contract } from './contract';
import { cspReport, listen, reportViolations } from './events';
import { webkitRuntime } from './runtime';

function host() {
  const posted: { handler: string; message: unknown }[] = [];
  const h: Record<string, unknown> = {
    webkit: {
      messageHandlers: {
        qvcall: { postMessage: (m: unknown) => (posted.push({ handler: 'qvcall', message: m }), Promise.resolve('ok')) },
        qv: { postMessage: (m: unknown) => void posted.push({ handler: 'qv', message: m }) },
      },
    },
    [contract.flags.global]: { version: '0.8.0' },
    [contract.os.global]: 'linux',
  };
  return { h, posted };
}

describe('page runtime', () => {
  it('posts calls and window operations to the call handler', async () => {
    const { h, posted } = host();
    const rt = webkitRuntime(h);
    expect(await rt.call(42, ['a', 1])).toBe('ok');
    await rt.window('toggleMaximise');
    expect(posted).toEqual([
      { handler: 'qvcall', message: { method: 42, args: ['a', 1] } },
      { handler: 'qvcall', message: { window: 'toggleMaximise' } },
    ]);
  });

  it('fails calls without an app and drops events quietly', async () => {
    const rt = webkitRuntime({});
    await expect(rt.call(1, [])).rejects.toThrow();
    expect(() => rt.emit('qv:csp', 'x')).not.toThrow();
    expect(rt.flag('version')).toBe('');
  });

  it('reads the flags and the system name', () => {
    const rt = webkitRuntime(host().h);
    expect([rt.flag('version'), rt.flag('other'), rt.os()]).toEqual(['0.8.0', '', 'linux']);
  });

  it('delivers the app events through the event function, normalised', () => {
    const { h } = host();
    const rt = webkitRuntime(h);
    const got: unknown[] = [];
    const stop = listen(rt, {
      state: (s) => got.push(['state', s.Connected, s.Status.level]),
      navigate: (p) => got.push(['navigate', p]),
      toast: (t) => got.push(['toast', t]),
    });
    const emit = h[contract.eventFunction] as (n: unknown, d: unknown) => void;
    emit('qv:state', { Connected: true, Status: { level: 'protected' } });
    emit('qv:state', 'garbage');
    emit('qv:navigate', 'history');
    emit('qv:navigate', 'home');
    emit('qv:navigate', 'file');
    emit('qv:navigate', 'nowhere');
    emit('qv:toast', 'Scan started.');
    emit('qv:toast', 42);
    emit('qv:other', 1);
    stop();
    emit('qv:toast', 'after stop');
    expect(got).toEqual([
      ['state', true, 'protected'],
      ['state', false, ''],
      ['navigate', 'quarantine'],
      ['navigate', 'overview'],
      ['toast', 'Scan started.'],
    ]);
  });

  it.each([
    [{ violatedDirective: 'script-src-elem', blockedURI: 'inline' }, 'script-src-elem blocked inline'],
    [{ violatedDirective: 'img-src', blockedURI: 'https://example.com/x.png' }, 'img-src blocked https://example.com/x.png'],
    [{ violatedDirective: 'style-src', blockedURI: '' }, 'style-src blocked inline'],
  ])('reports a violation as one line: %j', (e, want) => {
    expect(cspReport(e)).toBe(want);
  });

  it('sends violations to the app as qv:csp', () => {
    const { h, posted } = host();
    const target = new EventTarget();
    const stop = reportViolations(webkitRuntime(h), target as unknown as Document);
    target.dispatchEvent(Object.assign(new Event('securitypolicyviolation'), { violatedDirective: 'script-src', blockedURI: 'inline' }));
    stop();
    expect(posted).toEqual([{ handler: 'qv', message: { event: 'qv:csp', data: 'script-src blocked inline' } }]);
  });
});
