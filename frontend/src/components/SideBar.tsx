import { useRef, type KeyboardEvent, type ReactNode } from 'react';
import { useApp } from '../app/context';
import { useRunner } from '../app/useRunner';
import { restorableCount } from '../lib/history';
import type { Page } from '../lib/nav';
import { grouped } from '../lib/numbers';
import { condition } from '../lib/status';
import { resumeTime } from '../lib/times';
import { Glyph, Spinner, type IconName } from './icons';

export function osLabel(os: string): string {
  if (os === 'windows') return 'Windows';
  if (os === 'darwin') return 'macOS';
  return 'Linux';
}

function NavButton({ page, label, children }: { page: Page; label: string; children?: ReactNode }) {
  const { page: current, open } = useApp();
  const active = current === page;
  return (
    <button
      type="button"
      data-nav={page}
      aria-current={active ? 'page' : undefined}
      className={`flex w-full items-center gap-3 rounded-md px-3 py-2 text-left text-sm ${active ? 'bg-accent/15 text-fg' : 'text-muted hover:bg-line/40 hover:text-fg'}`}
      onClick={() => open(page)}
    >
      <Glyph name={page as IconName} />
      <span className="flex-1">{label}</span>
      {children}
    </button>
  );
}

export function SideBar({ onPause }: { onPause: () => void }) {
  const { state, history, rt, api, now } = useApp();
  const c = condition(state);
  const [resumeView, resumeRunner] = useRunner();
  const nav = useRef<HTMLElement>(null);
  const restorable = restorableCount(history);
  const repos = state.Connected ? state.Status.repos : 0;
  const pill = !state.Connected ? 'Off' : c.paused ? 'Paused' : 'Live';
  const dot = c.severeToReview > 0 ? 'bg-danger' : c.toReview > 0 ? 'bg-warn' : '';

  // Arrow keys, Home and End move between the navigation buttons.
  const onKey = (e: KeyboardEvent) => {
    const buttons = [...(nav.current?.querySelectorAll<HTMLButtonElement>('button[data-nav]') ?? [])];
    const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (i < 0) return;
    let j = -1;
    if (e.key === 'ArrowDown') j = (i + 1) % buttons.length;
    else if (e.key === 'ArrowUp') j = (i - 1 + buttons.length) % buttons.length;
    else if (e.key === 'Home') j = 0;
    else if (e.key === 'End') j = buttons.length - 1;
    if (j < 0) return;
    e.preventDefault();
    buttons[j].focus();
  };

  return (
    <aside className="flex w-56 shrink-0 flex-col border-r border-line bg-panel/60 p-3">
      <div className="mb-4 flex items-center gap-2 px-2 py-1">
        <Glyph name="guard" size={22} className="text-accent" />
        <span className="text-base font-semibold tracking-wide">QuorValith</span>
      </div>
      <nav ref={nav} aria-label="Pages" className="flex flex-col gap-1" onKeyDown={onKey}>
        <NavButton page="overview" label="Overview" />
        <NavButton page="projects" label="Projects">
          {repos > 0 && <span className="text-xs text-muted">{grouped(repos)}</span>}
        </NavButton>
        <NavButton page="alerts" label="Alerts">
          {dot && <span data-dot={dot === 'bg-danger' ? 'severe' : 'other'} className={`h-2 w-2 rounded-full ${dot}`} />}
        </NavButton>
        <NavButton page="quarantine" label="Quarantine">
          {restorable > 0 && <span className="text-xs text-muted">{grouped(restorable)}</span>}
        </NavButton>
        <NavButton page="guard" label="Guard">
          <span
            className={`rounded-full px-2 py-0.5 text-[10px] ${pill === 'Live' ? 'bg-accent/20 text-accent' : pill === 'Paused' ? 'bg-warn/20 text-warn' : 'bg-line text-muted'}`}
          >
            {pill}
          </span>
        </NavButton>
        <NavButton page="threats" label="Threat list" />
      </nav>
      <div className="mt-auto flex flex-col gap-1">
        {c.paused ? (
          <button
            type="button"
            className="flex items-center gap-3 rounded-md px-3 py-2 text-left text-sm text-warn hover:bg-line/40"
            title={`Paused until ${resumeTime(state.Status.paused_until, now)}. Click to resume.`}
            disabled={resumeView.busy}
            onClick={() => void resumeRunner.run('resume', () => api.resume())}
          >
            {resumeView.busy ? <Spinner /> : <Glyph name="play" />} Resume protection
          </button>
        ) : (
          <button
            type="button"
            className="flex items-center gap-3 rounded-md px-3 py-2 text-left text-sm text-muted hover:bg-line/40 hover:text-fg disabled:opacity-40"
            disabled={!state.Connected}
            onClick={onPause}
          >
            <Glyph name="pause" /> Pause protection
          </button>
        )}
        {resumeView.error && <p className="px-3 text-xs text-danger">{resumeView.error}</p>}
        <NavButton page="settings" label="Settings" />
        <div className="mt-2 flex items-center gap-3 border-t border-line px-3 pt-3 text-xs text-muted">
          <Glyph name="device" size={16} />
          <span>This device</span>
          <span className="ml-auto">{osLabel(rt.os())}</span>
        </div>
      </div>
    </aside>
  );
}

