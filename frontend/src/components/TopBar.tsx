import type { MouseEvent } from 'react';
import { useApp } from '../app/context';
import { pageTitles } from '../lib/nav';
import { grouped } from '../lib/numbers';
import type { RunnerView } from '../lib/runner';
import { condition } from '../lib/status';
import { useMaximised } from './Frame';
import { Glyph, type IconName } from './icons';
import { MainButton } from './MainButton';
import { Search } from './Search';

// Whether a press on the bar lands on the bar itself rather than on one of its controls.
function onBarItself(e: MouseEvent): boolean {
  return !(e.target as HTMLElement).closest('button, input, a, [data-no-drag]');
}

export function TopBar({ scanView, onScan }: { scanView: RunnerView; onScan: () => void }) {
  const { page, state, rt, theme, toggleTheme, open } = useApp();
  const maximised = useMaximised();
  const c = condition(state);
  const os = rt.os();
  const framed = os !== 'darwin';
  const title = pageTitles[page].title;
  return (
    <header
      data-drag-region
      className="flex h-14 shrink-0 items-center gap-3 border-b border-line px-4 select-none"
      onMouseDown={(e) => e.button === 0 && e.detail === 1 && onBarItself(e) && void rt.window('drag').catch(() => {})}
      onDoubleClick={(e) => framed && onBarItself(e) && void rt.window('toggleMaximise').catch(() => {})}
    >
      <Glyph name={page as IconName} className="text-muted" />
      <h1 className="mr-auto text-base font-semibold">{title}</h1>
      <Search />
      <MainButton scanView={scanView} onScan={onScan} />
      <button
        type="button"
        className="btn-icon"
        aria-label={theme === 'dark' ? 'Switch to the light look' : 'Switch to the dark look'}
        title={theme === 'dark' ? 'Switch to the light look' : 'Switch to the dark look'}
        onClick={toggleTheme}
      >
        <Glyph name={theme === 'dark' ? 'sun' : 'moon'} />
      </button>
      <button
        type="button"
        className="btn-icon relative"
        aria-label={c.toReview > 0 ? `Show alerts (${grouped(c.toReview)})` : 'Show alerts'}
        title="Show alerts"
        onClick={() => open('alerts')}
      >
        <Glyph name="bell" />
        {c.toReview > 0 && (
          <span className="absolute -right-1 -top-1 flex items-center gap-0.5 rounded-full bg-danger px-1 text-[10px] text-white">
            <span className="h-1 w-1 rounded-full bg-white" />
            {grouped(c.toReview)}
          </span>
        )}
      </button>
      {framed && (
        <div className="ml-1 flex items-center gap-1">
          <button type="button" className="btn-icon" aria-label="Minimise" title="Minimise" onClick={() => void rt.window('minimise').catch(() => {})}>
            <Glyph name="minimise" size={15} />
          </button>
          <button
            type="button"
            className="btn-icon"
            aria-label={maximised ? 'Restore' : 'Maximise'}
            title={maximised ? 'Restore' : 'Maximise'}
            onClick={() => void rt.window('toggleMaximise').catch(() => {})}
          >
            <Glyph name={maximised ? 'restore' : 'maximise'} size={15} />
          </button>
          <button type="button" className="btn-icon hover:!bg-danger hover:!text-white" aria-label="Close" title="Close" onClick={() => void rt.window('close').catch(() => {})}>
            <Glyph name="close" size={15} />
          </button>
        </div>
      )}
    </header>
  );
}
