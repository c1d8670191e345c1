import { useMemo, useState } from 'react';
import { ActionRunner, idleRunner, type RunnerView } from '../lib/runner';

// One action runner per place in the page; its view re-renders the component.
export function useRunner(): [RunnerView, ActionRunner] {
  const [view, setView] = useState<RunnerView>(idleRunner);
  const runner = useMemo(() => new ActionRunner(setView), []);
  return [view, runner];
}
