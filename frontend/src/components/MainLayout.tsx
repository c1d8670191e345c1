import { useCallback, useEffect, useState } from 'react';
import { useApp } from '../app/context';
import { useRunner } from '../app/useRunner';
import { pageTitles } from '../lib/nav';
import type { RunnerView } from '../lib/runner';
import { Alerts } from '../pages/Alerts';
import { FileViewer } from '../pages/FileViewer';
import { Guard } from '../pages/Guard';
import { Overview } from '../pages/Overview';
import { Projects } from '../pages/Projects';
import { Quarantine } from '../pages/Quarantine';
import { Settings } from '../pages/Settings';
import { Threats } from '../pages/Threats';
import { ErrorBoundary } from './ErrorBoundary';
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

function Page({ scanView, onScan }: { scanView: RunnerView; onScan: () => void }) {
  const { page, alertsFolder } = useApp();
  switch (page) {
    case 'overview':
      return <Overview scanView={scanView} onScan={onScan} />;
    case 'file':
      return <FileViewer />;
  }
  const pages = {
    projects: <Projects />,
    // A new folder is a new page: nothing of the last one's list stays.
    alerts: <Alerts key={alertsFolder} />,
    quarantine: <Quarantine />,
    guard: <Guard />,
    threats: <Threats />,
    settings: <Settings />,
  };
  return (
    <>
      <BackHeader />
      {pages[page]}
    </>
  );
}

export function MainLayout() {
  const { page, open, closeFile, api, model, turnOnView } = useApp();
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
      if (page === 'file') {
        e.preventDefault();
        closeFile();
      } else if (page !== 'overview') {
        e.preventDefault();
        open('overview');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [page, pausing, open, closeFile]);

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
        <main className="min-h-0 flex-1 overflow-auto p-5 [scrollbar-gutter:stable]" data-page={page}>
          <ErrorBoundary key={page}>
            <Page scanView={scanView} onScan={onScan} />
          </ErrorBoundary>
        </main>
      </div>
      {pausing && <PauseDialog onClose={() => setPausing(false)} />}
    </div>
  );
}
