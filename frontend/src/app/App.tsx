import type { Adapter } from '../bridge/adapter';
import type { Runtime } from '../bridge/runtime';
import { Loading, Removed } from '../components/Bare';
import { ErrorBoundary } from '../components/ErrorBoundary';
import { Frame } from '../components/Frame';
import { MainLayout } from '../components/MainLayout';
import { Toasts } from '../components/Toasts';
import { Welcome } from '../components/Welcome';
import { AppContext } from './context';
import { useController } from './controller';


function Shell({ rt, api }: { rt: Runtime; api: Adapter }) {
  const c = useController(rt, api);
  return (
    <AppContext.Provider value={c}>
      <Frame>
        <ErrorBoundary>
          {c.screen === 'removed' && <Removed />}
          {c.screen === 'loading' && <Loading />}
          {c.screen === 'welcome' && <Welcome />}
          {c.screen === 'main' && <MainLayout />}
        </ErrorBoundary>
        <Toasts />
      </Frame>
    </AppContext.Provider>
  );
}

export function App({ rt, api }: { rt: Runtime; api: Adapter }) {
  return (
    <ErrorBoundary>
      <Shell rt={rt} api={api} />
    </ErrorBoundary>
  );
}
