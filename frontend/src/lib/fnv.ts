const encoder = new TextEncoder();

// 32-bit FNV-1a over the UTF-8 bytes of a text.
export function fnv1a32(text: string): number {
  let h = 2166136261;
  for (const b of encoder.encode(text)) {
    h ^= b;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}
