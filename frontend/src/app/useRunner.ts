import { useCallback, useMemo, useRef, useState } from 'react';
import { ActionRunner, idleRunner, type RunnerView } from '../lib/runner';

// One action runner per place in the page; its view re-renders the component.
export function useRunner(): [RunnerView, ActionRunner] {
  const [view, setView] = useState<RunnerView>(idleRunner);
  const runner = useMemo(() => new ActionRunner(setView), []);
  return [view, runner];
}

// One action runner per key (a path, say), made when first asked for.
export function useRunnerSet(): { view(key: string): RunnerView; runner(key: string): ActionRunner } {
  const [views, setViews] = useState<ReadonlyMap<string, RunnerView>>(new Map());
  const runners = useRef(new Map<string, ActionRunner>());
  const runner = useCallback((key: string) => {
    let r = runners.current.get(key);
    if (!r) {
      r = new ActionRunner((v) => setViews((m) => new Map(m).set(key, v)));
      runners.current.set(key, r);
    }
    return r;
  }, []);
  return { view: (key: string) => views.get(key) ?? idleRunner, runner };
}
