// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { createAdapter } from '../bridge/adapter';
import { methodNumber } from '../bridge/contract';
import type { Runtime } from '../bridge/runtime';
import { ErrorBoundary } from '../components/ErrorBoundary';
import { App } from './App';

function runtime(answers: Record<string, unknown>): Runtime & { calls: [number, unknown[]][] } {
  const byNumber = new Map(Object.keys(answers).map((n) => [methodNumber(n), answers[n]]));
  const calls: [number, unknown[]][] = [];
  return {
    calls,
    call: async (n, args) => {
      calls.push([n, args]);
      return byNumber.get(n) ?? null;
    },
    window: async () => false,
    on: () => () => {},
    emit: () => {},
    flag: () => '',
    os: () => 'linux',
  };
}

const connected = (decisions: unknown[]) => ({
  Connected: true,
  Status: { level: 'protected', realtime: 'fsnotify', repos: 1 },
  Decisions: decisions,
  Scan: null,
  LastError: 'QuorValith couldn\'t take over updates. It will try again next time.',
  ActivitySeq: 0,
});

describe('page', () => {
  it.each([
    ['no options', null, ['Remove it', 'Keep it']],
    ['only delete', ['delete'], ['Remove it']],
    ['only keep', ['keep'], ['Keep it']],
    ['only quarantine', ['quarantine'], []],
  ])('shows the decision buttons for %s', async (_, options, want) => {
    const rt = runtime({ State: connected([{ id: 'd1', title: 'Dropper', path: '/p', question: 'Remove?', options }]), GuardInstalled: true });
    render(<App rt={rt} api={createAdapter(rt)} />);
    await screen.findByText('Dropper');
    for (const name of ['Remove it', 'Keep it'])
      expect(screen.queryByRole('button', { name }) !== null).toBe(want.includes(name));
    expect(screen.getByText("QuorValith couldn't take over updates. It will try again next time.")).toBeInTheDocument();
  });

  it('renders texts from the guard as text, never as markup', async () => {
    const title = '<img src=x onerror="window.__owned=1">';
    const rt = runtime({ State: connected([{ id: 'd1', title, path: '<b>bold</b>', question: '', options: [] }]), GuardInstalled: true });
    const { container } = render(<App rt={rt} api={createAdapter(rt)} />);
    await screen.findByText(title);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('b')).toBeNull();
  });

  it('shows the general sentence instead of a blank page when drawing fails', () => {
    const Broken = () => {
      throw new Error('draw failed');
    };
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    quiet.mockRestore();
    expect(screen.getByRole('alert')).toHaveTextContent('Something went wrong. Please try again.');
  });

  it('keeps the theme the user picks under qv-appearance', async () => {
    window.localStorage.setItem('qv-appearance', 'nonsense');
    const rt = runtime({ State: connected([]), GuardInstalled: true });
    render(<App rt={rt} api={createAdapter(rt)} />);
    const button = await screen.findByRole('button', { name: 'Switch to the light look' });
    expect(document.documentElement).toHaveClass('dark');
    await act(async () => fireEvent.click(button));
    expect(window.localStorage.getItem('qv-appearance')).toBe('light');
    expect(document.documentElement).toHaveClass('light');
    expect(screen.getByRole('button', { name: 'Switch to the dark look' })).toBeInTheDocument();
  });

  it('draws a shown file as text only, with its hidden characters as marks', async () => {
    const markup = '<img src=x onerror="window.__owned=1"><b>bold</b>';
    const rt = runtime({
      State: connected([]),
      GuardInstalled: true,
      Alerts: [[{ ts: 1, severity: 'HIGH', title: markup, path: '/home/u/a\u202Ejs.txt', key: 'k' }], ''],
      FilePreview: [{ path: '/home/u/a.js', size: 60, text: `${markup}\u200B\n`, lines: [1], reason: markup }, ''],
    });
    const { container } = render(<App rt={rt} api={createAdapter(rt)} />);
    const alerts = await screen.findByRole('button', { name: /^Alerts/ });
    await act(async () => fireEvent.click(alerts));
    const view = await screen.findByRole('button', { name: 'View file' });
    await act(async () => fireEvent.click(view));
    await screen.findByText('Flagged line 1 (1 of 1)');
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('b')).toBeNull();
    expect(container.querySelector('[data-line="1"]')).toHaveTextContent(`${markup}⟨U+200B⟩`);
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('a⟨U+202E⟩js.txt');
    expect(screen.getByText('⟨U+200B⟩')).toHaveAttribute('title', 'Hidden character U+200B');
  });
});
