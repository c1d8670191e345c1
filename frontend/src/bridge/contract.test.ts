import { contract, method, methodNumber, methods } from './contract';
import { fnv1a32 } from '../lib/fnv';

describe('fnv1a32', () => {
  it.each([
    ['', 2166136261],
    ['a', 3826002220],
    ['foobar', 3214735720],
  ])('%j hashes to %d', (text, want) => {
    expect(fnv1a32(text)).toBe(want);
  });

  it('hashes the UTF-8 bytes, not UTF-16 units', () => {
    // "é" is the two bytes c3 a9.
    let h = 2166136261;
    for (const b of [0xc3, 0xa9]) h = Math.imul(h ^ b, 16777619) >>> 0;
    expect(fnv1a32('é')).toBe(h);
  });
});

describe('method numbers', () => {
  it.each([
    ['Activity', 2711855067],
    ['Decide', 758016290],
    ['State', 3633036283],
    ['TurnOn', 649136792],
    ['WindowStyle', 1584966767],
  ])('%s is %d', (name, want) => {
    expect(methodNumber(name)).toBe(want);
    expect(method(name).number).toBe(want);
  });

  it('covers the thirty bound methods with distinct numbers', () => {
    expect(contract.methods).toHaveLength(30);
    expect(new Set([...methods.values()].map((m) => m.number)).size).toBe(30);
  });

  it('refuses a name the bridge does not have', () => {
    expect(() => method('Format')).toThrow();
  });
});
