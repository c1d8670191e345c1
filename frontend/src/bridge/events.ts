import { navigateTarget, type Page } from '../lib/nav';
import { toState, type State } from '../lib/records';
import type { Runtime } from './runtime';

export interface EventHandlers {
  state(s: State): void;
  navigate(page: Page): void;
  toast(text: string): void;
}

// Listens for the app's events; returns the function that stops listening.
export function listen(rt: Runtime, h: EventHandlers): () => void {
  const offs = [
    rt.on('qv:state', (d) => h.state(toState(d))),
    rt.on('qv:navigate', (d) => {
      const page = navigateTarget(d);
      if (page) h.navigate(page);
    }),
    rt.on('qv:toast', (d) => {
      if (typeof d === 'string' && d.trim() !== '') h.toast(d);
    }),
  ];
  return () => offs.forEach((off) => off());
}

// The one-line report of a blocked load: the directive, "blocked" and the address, or "inline".
export function cspReport(e: Pick<SecurityPolicyViolationEvent, 'violatedDirective' | 'blockedURI'>): string {
  const line = `${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`;
  return line.replace(/[\r\n]+/g, ' ');
}

export function reportViolations(rt: Runtime, target: Pick<Document, 'addEventListener' | 'removeEventListener'>) {
  const fn = (e: Event) => rt.emit('qv:csp', cspReport(e as SecurityPolicyViolationEvent));
  target.addEventListener('securitypolicyviolation', fn);
  return () => target.removeEventListener('securitypolicyviolation', fn);
}
