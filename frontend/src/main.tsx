import { createRoot } from 'react-dom/client';
import { createAdapter } from './bridge/adapter';
import { webkitRuntime } from './bridge/runtime';
import { App } from './app/App';
import './styles.css';

const rt = webkitRuntime(window as unknown as Record<string, unknown>);
createRoot(document.getElementById('root')!).render(<App rt={rt} api={createAdapter(rt)} />);
