import { toFilePreview } from './records';
import {
  binaryText,
  body,
  chooseRanges,
  flaggedLines,
  gapText,
  hiddenRanges,
  isHidden,
  markOf,
  rows,
  segments,
  sizeText,
  splitLines,
} from './viewer';

const numbered = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
const preview = (p: Record<string, unknown>) => toFilePreview({ path: '/p/a.js', size: 10, ...p });

// The drawn rows as text: "a–b" for a run of lines, the gap text for a gap.
function shape(rs: ReturnType<typeof rows>): string[] {
  const out: string[] = [];
  let from = 0;
  let to = 0;
  const flush = () => from && out.push(`${from.toLocaleString('en-US')}–${to.toLocaleString('en-US')}`);
  for (const r of rs) {
    if (r.kind === 'gap') {
      flush();
      from = 0;
      out.push(gapText(r.count, 'en-US'));
    } else if (from && r.n === to + 1) to = r.n;
    else {
      flush();
      from = to = r.n;
    }
  }
  flush();
  return out;
}

describe('splitting the text', () => {
  it.each([
    ['', []],
    ['\n', ['']],
    ['a', ['a']],
    ['a\n', ['a']],
    ['a\n\n', ['a', '']],
    ['a\r\nb', ['a\r', 'b']],
  ])('%j', (text, want) => {
    expect(splitLines(text)).toEqual(want);
  });
});

describe('flagged lines', () => {
  it.each([
    [[3, 1, 2], 5, [1, 2, 3]],
    [[0, -1, 1.5, 2, 2, 6, 5], 5, [2, 5]],
    [[Number.NaN, Infinity, 1e300, '3', null, 4], 5, [4]],
    [[1], 0, []],
  ])('%j of %d lines count as %j', (raw, n, want) => {
    expect(flaggedLines(raw as unknown[], n)).toEqual(want);
  });
});

describe('choosing lines', () => {
  it('50,000 lines flagged at 10 and 49,000 show the head and the lines around 49,000', () => {
    const b = body(preview({ text: numbered(50_000), lines: [10, 49_000] }), 'en-US');
    if (b.kind !== 'text') throw new Error(b.kind);
    expect(shape(b.rows)).toEqual(['1–2,000', '… 46,799 lines not shown …', '48,800–49,200', '… 800 lines not shown …']);
    expect(b.offered).toEqual([10, 49_000]);
    expect(b.notes).toBe('This file has 50,000 lines; only the start and the lines around flagged ones are shown.');
  });

  it.each([
    ['a short file whole', 30, [5], [{ from: 1, to: 30 }]],
    ['ranges that touch merge', 5000, [2201], [{ from: 1, to: 2401 }]],
    ['ranges a line apart stay apart', 5000, [2202], [{ from: 1, to: 2000 }, { from: 2002, to: 2402 }]],
    ['context clipped at the end', 3000, [2990], [{ from: 1, to: 2000 }, { from: 2790, to: 3000 }]],
    // 30 flagged lines far apart need 2000 + 30 × 401 > 10,000 lines, and 1000 + 30 × 201 fits.
    ['a smaller window when the first holds too much', 100_000, Array.from({ length: 30 }, (_, i) => 5000 + i * 3000), null],
  ])('%s', (_, n, flagged, want) => {
    const r = chooseRanges(n, flagged);
    if (want) expect(r).toEqual(want);
    else {
      expect(r[0]).toEqual({ from: 1, to: 1000 });
      expect(r[1]).toEqual({ from: 4900, to: 5100 });
    }
  });

  it('cuts the last try to the first 10,000 lines when none fits', () => {
    const flagged = Array.from({ length: 12_000 }, (_, i) => 2 * i + 1);
    const r = chooseRanges(30_000, flagged);
    expect(r.reduce((n, x) => n + x.to - x.from + 1, 0)).toBe(10_000);
    expect(r[0]).toEqual({ from: 1, to: 1 });
    expect(r[r.length - 1]).toEqual({ from: 19_999, to: 19_999 });
    const b = body(preview({ text: numbered(30_000), lines: flagged }), 'en-US');
    if (b.kind !== 'text') throw new Error(b.kind);
    expect(b.offered).toHaveLength(10_000);
    expect(b.notes).toBe(
      'Showing the first 10,000 flagged lines. This file has 30,000 lines; only the start and the lines around flagged ones are shown.',
    );
  });

  it('marks a single skipped line in the singular', () => {
    expect(gapText(1, 'en-US')).toBe('… 1 line not shown …');
    expect(gapText(12, 'en-US')).toBe('… 12 lines not shown …');
  });
});

describe('what the viewer draws', () => {
  it.each([
    ['an empty file', { text: '' }, { kind: 'empty' }],
    ['a binary file', { binary: true, size: 5000, text: 'ignored' }, { kind: 'binary', text: binaryText(5000) }],
  ])('%s', (_, p, want) => {
    expect(body(preview(p))).toEqual(want);
  });

  it.each([
    ['a flagged line', { text: 'a\nb\n', lines: [2] }, '', ''],
    ['no flagged line', { text: 'a\nb\n', lines: [] }, 'No single line is marked. The reason above is about the whole file.', ''],
    ['a cut preview', { text: 'a\n', lines: [], truncated: true }, 'The flagged part may be past the first 1 MB.', 'Showing the first 1 MB.'],
    ['flagged lines past the end', { text: 'a\n', lines: [7, 0, -2] }, 'No single line is marked. The reason above is about the whole file.', ''],
    ['a long line', { text: `${'x'.repeat(301)}\n`, lines: [] }, 'No single line is marked. The reason above is about the whole file.', 'Very long lines are wrapped.'],
    ['300 characters beyond U+FFFF', { text: `${'😀'.repeat(300)}\n`, lines: [1] }, '', ''],
  ])('%s', (_, p, bar, notes) => {
    const b = body(preview(p));
    if (b.kind !== 'text') throw new Error(b.kind);
    expect(b.barText).toBe(bar);
    expect(b.notes).toBe(notes);
  });

  it('draws one line of 1 MB whole', () => {
    const line = 'a'.repeat(1 << 20);
    const b = body(preview({ text: line, lines: [1], truncated: true }));
    if (b.kind !== 'text') throw new Error(b.kind);
    expect(b.rows).toEqual([{ kind: 'line', n: 1, text: line }]);
    expect(b.offered).toEqual([1]);
    expect(b.notes).toBe('Showing the first 1 MB. Very long lines are wrapped.');
    expect(segments(line)).toEqual([{ text: line }]);
  });
});

describe('size texts', () => {
  it.each([
    [0, '0 bytes'],
    [1, '1 byte'],
    [1023, '1,023 bytes'],
    [1024, '1 KB'],
    [1535, '1 KB'],
    [1_048_575, '1,023 KB'],
    [1_048_576, '1.0 MB'],
    [1_572_864, '1.5 MB'],
  ])('%d bytes read %s', (n, want) => {
    expect(sizeText(n, 'en-US')).toBe(want);
  });

  it.each([
    [10, 'This is a binary file (1 KB). QuorValith doesn\'t show its contents.'],
    [10 * 1024 * 1024, 'This is a binary file (10,240 KB). QuorValith doesn\'t show its contents.'],
  ])('a binary file of %d bytes', (n, want) => {
    expect(binaryText(n, 'en-US')).toBe(want);
  });
});

describe('hidden characters', () => {
  const hex = (cp: number) => cp.toString(16).toUpperCase().padStart(4, '0');
  it.each(hiddenRanges.map(([a, b]) => [hex(a), hex(b), a, b] as const))('U+%s to U+%s are drawn, their neighbours are not', (_a, _b, a, b) => {
    for (const cp of [a, b, Math.floor((a + b) / 2)]) {
      expect(isHidden(cp)).toBe(true);
      expect(segments(`x${String.fromCodePoint(cp)}y`)).toEqual([{ text: 'x' }, markOf(cp), { text: 'y' }]);
    }
    for (const cp of [a - 1, b + 1]) {
      if (cp < 0 || hiddenRanges.some(([x, y]) => cp >= x && cp <= y)) continue;
      expect(isHidden(cp)).toBe(false);
      const s = `x${String.fromCodePoint(cp)}y`;
      expect(segments(s)).toEqual([{ text: s }]);
    }
  });

  it.each([
    [0x00, '␀', 'Control character U+0000'],
    [0x1b, '␛', 'Control character U+001B'],
    [0x0d, '␍', 'Control character U+000D'],
    [0x7f, '␡', 'Control character U+007F'],
    [0x85, '⟨U+0085⟩', 'Control character U+0085'],
    [0x200b, '⟨U+200B⟩', 'Hidden character U+200B'],
    [0x202e, '⟨U+202E⟩', 'Hidden character U+202E'],
    [0xe0041, '⟨U+E0041⟩', 'Hidden character U+E0041'],
    [0xe01ef, '⟨U+E01EF⟩', 'Hidden character U+E01EF'],
  ])('code point %d is drawn as %s titled %s', (cp, mark, title) => {
    expect(markOf(cp)).toEqual({ mark, title });
  });

  it('leaves tabs, lone surrogates and ordinary pairs as they are', () => {
    for (const s of ['a\tb', 'a\ud800b', '\udc00', 'x\ud83dy', '😀', '']) expect(segments(s)).toEqual([{ text: s }]);
  });

  it('shows a right-to-left override and a zero-width space where they stand', () => {
    expect(segments('ab\u202Ecd\u200B')).toEqual([
      { text: 'ab' },
      { mark: '⟨U+202E⟩', title: 'Hidden character U+202E' },
      { text: 'cd' },
      { mark: '⟨U+200B⟩', title: 'Hidden character U+200B' },
    ]);
  });

  it('reads a tag character as one code point, not as two halves', () => {
    const tag = String.fromCodePoint(0xe0041);
    expect(tag).toHaveLength(2);
    expect(segments(`${tag}${tag}`)).toEqual([markOf(0xe0041), markOf(0xe0041)]);
  });
});
