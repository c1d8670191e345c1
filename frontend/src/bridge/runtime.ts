import { contract, type WindowOperation } from './contract';

// The app's side of the page: calls with replies, events both ways, flags and the system's name.
// The app's web view provides script message handlers; a page opened anywhere else has none, and
// every call then fails (the page shows its disconnected state).
export interface Runtime {
  call(number: number, args: unknown[]): Promise<unknown>;
  window(op: WindowOperation): Promise<unknown>;
  on(event: string, fn: (data: unknown) => void): () => void;
  emit(event: string, data: unknown): void;
  flag(key: string): string;
  os(): string;
}

interface Handler {
  postMessage(message: unknown): unknown;
}

type Host = Record<string, unknown> & { webkit?: { messageHandlers?: Record<string, Handler | undefined> } };

export function webkitRuntime(host: Host): Runtime {
  const listeners = new Map<string, Set<(data: unknown) => void>>();
  host[contract.eventFunction] = (event: unknown, data: unknown) => {
    if (typeof event !== 'string') return;
    for (const fn of listeners.get(event) ?? []) fn(data);
  };
  const handler = (name: string) => {
    const h = host.webkit?.messageHandlers?.[name];
    if (!h || typeof h.postMessage !== 'function') throw new Error('no bridge');
    return h;
  };
  const post = async (message: unknown) => handler(contract.handlers.call).postMessage(message);
  const global = (name: string): Record<string, unknown> => {
    const v = host[name];
    return v !== null && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  };
  return {
    call: (number, args) => post({ method: number, args }),
    window: (op) => post({ window: op }),
    on(event, fn) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
      return () => set.delete(fn);
    },
    emit(event, data) {
      try {
        handler(contract.handlers.event).postMessage({ event, data });
      } catch {
        // No app to tell: nothing else to do.
      }
    },
    flag(key) {
      const v = global(contract.flags.global)[key];
      return typeof v === 'string' ? v : '';
    },
    os() {
      const v = host[contract.os.global];
      return typeof v === 'string' ? v : '';
    },
  };
}
