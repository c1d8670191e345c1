import { useCallback, useEffect, useState } from 'react';
import { useApp } from '../app/context';
import { useRunner } from '../app/useRunner';
import { pageTitles } from '../lib/nav';
import { Overview } from '../pages/Overview';
import { Glyph } from './icons';
import { PauseDialog } from './PauseDialog';
import { SideBar } from './SideBar';
import { TopBar } from './TopBar';
import { slowText } from './Welcome';

const barNoteMs = 6000;

function inTextField(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable;
}

export function BackHeader() {
  const { page, open } = useApp();
  const sub = pageTitles[page].subtitle;
  return (
    <div className="mb-4">
      <button type="button" className="flex items-center gap-1 text-sm text-muted hover:text-fg" title="Back (Esc)" onClick={() => open('overview')}>
        <Glyph name="back" size={15} /> Back to Overview
      </button>
      {sub && <p className="mt-2 text-sm text-muted">{sub}</p>}
    </div>
  );
}

export function MainLayout() {
  const { page, open, api, model, turnOnView } = useApp();
  const [pausing, setPausing] = useState(false);
  const [scanView, scanRunner] = useRunner();
  const [note, setNote] = useState('');
  const onScan = useCallback(() => void scanRunner.run('scan', () => api.scan()), [api, scanRunner]);

  // The main button's errors and a slow start show under the bar for a few seconds.
  const barError = scanView.busy ? '' : scanView.error;
  const turnOnError = turnOnView.busy ? '' : turnOnView.error;
  useEffect(() => {
    const text = model.slow ? slowText : turnOnError || barError;
    if (!text) return;
    setNote(text);
    const t = setTimeout(() => setNote(''), barNoteMs);
    return () => clearTimeout(t);
  }, [barError, turnOnError, model.slow]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const back = e.key === 'Escape' || (e.altKey && e.key === 'ArrowLeft');
      if (!back || e.defaultPrevented || pausing || inTextField(document.activeElement)) return;
      if (document.querySelector('[role="dialog"]')) return;
      if (page !== 'overview') {
        e.preventDefault();
        open('overview');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [page, pausing, open]);

  return (
    <div className="flex min-h-0 flex-1">
      <SideBar onPause={() => setPausing(true)} />
      <div className="flex min-w-0 flex-1 flex-col">
        <TopBar scanView={scanView} onScan={onScan} />
        {note && (
          <p role="alert" className="border-b border-line bg-warn/10 px-4 py-1.5 text-sm text-warn">
            {note}
          </p>
        )}
        <main className="min-h-0 flex-1 overflow-auto p-5" data-page={page}>
          {page === 'overview' ? <Overview scanView={scanView} onScan={onScan} /> : <BackHeader />}
        </main>
      </div>
      {pausing && <PauseDialog onClose={() => setPausing(false)} />}
    </div>
  );
}
