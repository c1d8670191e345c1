import bridge from '../../../src/desktop/bridge.json';
import { fnv1a32 } from '../lib/fnv';

// The app and the page share one description of the bridge; everything here is read from it.
export const contract = bridge;

export type WindowOperation = 'drag' | 'minimise' | 'toggleMaximise' | 'isMaximised' | 'close';

export interface MethodInfo {
  name: string;
  number: number;
  results: number;
  limitSeconds: number | null;
}

export function methodNumber(name: string): number {
  return fnv1a32(`${bridge.module}.${bridge.service}.${name}`);
}

export const methods: ReadonlyMap<string, MethodInfo> = new Map(
  bridge.methods.map((m) => [
    m.name,
    {
      name: m.name,
      number: methodNumber(m.name),
      results: m.results.length,
      limitSeconds: typeof m.limitSeconds === 'number' ? m.limitSeconds : null,
    },
  ]),
);

export function method(name: string): MethodInfo {
  const m = methods.get(name);
  if (!m) throw new Error(`the bridge has no method ${name}`);
  return m;
}

export const pageKeys: readonly string[] = bridge.pageKeys;
