import { somethingWentWrong } from '../bridge/adapter';

export const confirmHint = 'Confirm in the QuorValith dialog…';

// The calls that the guard confirms with the user in a dialog of its own.
export function needsConfirmation(method: string, args: unknown[] = []): boolean {
  switch (method) {
    case 'Decide':
      return args[1] !== 'delete';
    case 'Pause':
    case 'Restore':
    case 'Allow':
    case 'SetScanRoots':
    case 'Uninstall':
      return true;
    default:
      return false;
  }
}

export interface RunnerView {
  busy: boolean;
  // Which of the runner's controls started the call.
  key: string;
  hint: boolean;
  error: string;
  success: string;
}

export const idleRunner: RunnerView = { busy: false, key: '', hint: false, error: '', success: '' };

export interface RunOptions {
  confirm?: boolean;
  success?: string;
}

// Runs one call at a time: a second run while one is under way does nothing. The call answers an
// error text, empty on success; a call that throws shows the general sentence.
export class ActionRunner {
  view: RunnerView = idleRunner;

  constructor(private readonly changed: (v: RunnerView) => void = () => {}) {}

  private set(v: RunnerView) {
    this.view = v;
    this.changed(v);
  }

  // Resolves to true when the call ran and succeeded. A call that learns only on its way that
  // the guard will ask the user (a change really sent) turns the hint on with `confirming`.
  async run(key: string, call: (confirming: () => void) => Promise<string>, opts: RunOptions = {}): Promise<boolean> {
    if (this.view.busy) return false;
    this.set({ busy: true, key, hint: opts.confirm === true, error: '', success: '' });
    const confirming = () => {
      if (this.view.busy && this.view.key === key && !this.view.hint) this.set({ ...this.view, hint: true });
    };
    let error: string;
    try {
      const r = await call(confirming);
      error = typeof r === 'string' ? r : '';
    } catch {
      error = somethingWentWrong;
    }
    this.set({ busy: false, key, hint: false, error, success: error ? '' : (opts.success ?? '') });
    return error === '';
  }

  clear() {
    if (!this.view.busy) this.set(idleRunner);
  }
}
