// The read-only file viewer's model: which lines of a preview are drawn, which flagged lines can
// be jumped to, the notes above the text, and how invisible characters are made visible.
import { grouped } from './numbers';
import type { FilePreview } from './records';

// The preview's text split at line feeds; a last empty line (the file's final line feed) is dropped.
export function splitLines(text: string): string[] {
  if (text === '') return [];
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

// The flagged line numbers that count: whole numbers from 1 to the number of lines, each once,
// in ascending order.
export function flaggedLines(raw: readonly unknown[], lineCount: number): number[] {
  const ok = raw.filter((n): n is number => typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= lineCount);
  return [...new Set(ok)].sort((a, b) => a - b);
}

export interface Range {
  from: number;
  to: number;
}

// Heads and contexts tried in turn; the first whose ranges hold at most maxDrawn lines wins.
export const windowTries: readonly [head: number, context: number][] = [
  [2000, 200],
  [1000, 100],
  [300, 20],
  [50, 3],
  [0, 0],
];
export const maxDrawn = 10_000;

function rangesFor(lineCount: number, flagged: number[], head: number, context: number): Range[] {
  const raw: Range[] = [];
  if (head > 0 && lineCount > 0) raw.push({ from: 1, to: Math.min(head, lineCount) });
  for (const n of flagged) raw.push({ from: Math.max(1, n - context), to: Math.min(lineCount, n + context) });
  raw.sort((a, b) => a.from - b.from);
  const merged: Range[] = [];
  for (const r of raw) {
    const last = merged[merged.length - 1];
    if (last && r.from <= last.to + 1) last.to = Math.max(last.to, r.to);
    else merged.push({ ...r });
  }
  return merged;
}

const size = (ranges: Range[]) => ranges.reduce((n, r) => n + r.to - r.from + 1, 0);

// The line ranges drawn of a file with lineCount lines (numbered from 1) and these flagged lines.
export function chooseRanges(lineCount: number, flagged: number[]): Range[] {
  let ranges: Range[] = [];
  for (const [head, context] of windowTries) {
    ranges = rangesFor(lineCount, flagged, head, context);
    if (size(ranges) <= maxDrawn) return ranges;
  }
  const cut: Range[] = [];
  let left = maxDrawn;
  for (const r of ranges) {
    if (left <= 0) break;
    const to = Math.min(r.to, r.from + left - 1);
    cut.push({ from: r.from, to });
    left -= to - r.from + 1;
  }
  return cut;
}

// The sorted numbers that lie inside the sorted, separate ranges.
function within(sorted: number[], ranges: Range[]): number[] {
  const out: number[] = [];
  let i = 0;
  for (const n of sorted) {
    while (i < ranges.length && ranges[i].to < n) i++;
    if (i === ranges.length) break;
    if (n >= ranges[i].from) out.push(n);
  }
  return out;
}

export type Row = { kind: 'line'; n: number; text: string } | { kind: 'gap'; count: number };

export function gapText(count: number, locale?: string): string {
  return `… ${grouped(count, locale)} ${count === 1 ? 'line' : 'lines'} not shown …`;
}

// The drawn lines, with a gap row for every stretch left out, the last one included.
export function rows(lines: string[], ranges: Range[]): Row[] {
  const out: Row[] = [];
  let next = 1;
  for (const r of ranges) {
    if (r.from > next) out.push({ kind: 'gap', count: r.from - next });
    for (let n = r.from; n <= r.to; n++) out.push({ kind: 'line', n, text: lines[n - 1] });
    next = r.to + 1;
  }
  if (ranges.length > 0 && next <= lines.length) out.push({ kind: 'gap', count: lines.length - next + 1 });
  return out;
}

export const longLine = 300;

// Whether a line holds more than 300 characters (code points).
function isLong(line: string): boolean {
  if (line.length <= longLine) return false;
  let n = 0;
  for (let i = 0; i < line.length; i++) {
    const c = line.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < line.length) {
      const d = line.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) i++;
    }
    if (++n > longLine) return true;
  }
  return false;
}

export type Body =
  | { kind: 'binary'; text: string }
  | { kind: 'empty' }
  | {
      kind: 'text';
      rows: Row[];
      // Flagged lines that are drawn, to jump between.
      offered: number[];
      // Flagged lines that count, drawn or not.
      flagged: number[];
      lineCount: number;
      notes: string;
      // The text in the bar when no flagged line can be offered.
      barText: string;
    };

export function binaryText(bytes: number, locale?: string): string {
  return `This is a binary file (${grouped(Math.max(1, Math.floor(bytes / 1024)), locale)} KB). QuorValith doesn't show its contents.`;
}

// "1 byte", "N bytes", whole KB of 1,024 bytes (at least 1), or MB with one decimal.
export function sizeText(bytes: number, locale?: string): string {
  if (bytes === 1) return '1 byte';
  if (bytes < 1024) return `${grouped(bytes, locale)} bytes`;
  if (bytes < 1024 * 1024) return `${grouped(Math.max(1, Math.floor(bytes / 1024)), locale)} KB`;
  const mb = bytes / (1024 * 1024);
  return `${mb.toLocaleString(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 })} MB`;
}

export function flaggedText(line: number, index: number, of: number, locale?: string): string {
  return `Flagged line ${grouped(line, locale)} (${index + 1} of ${of})`;
}

export const pastFirstMB = 'The flagged part may be past the first 1 MB.';
export const wholeFile = 'No single line is marked. The reason above is about the whole file.';
export const emptyFile = 'This file is empty.';

// What the viewer draws of a preview.
export function body(p: FilePreview, locale?: string): Body {
  if (p.binary) return { kind: 'binary', text: binaryText(p.size, locale) };
  const lines = splitLines(p.text);
  if (lines.length === 0) return { kind: 'empty' };
  const flagged = flaggedLines(p.lines, lines.length);
  const ranges = chooseRanges(lines.length, flagged);
  const drawn = rows(lines, ranges);
  const offered = within(flagged, ranges);
  const shown = size(ranges);
  const notes: string[] = [];
  if (p.truncated) notes.push('Showing the first 1 MB.');
  if (offered.length < flagged.length) notes.push(`Showing the first ${grouped(offered.length, locale)} flagged lines.`);
  if (shown < lines.length)
    notes.push(
      `This file has ${grouped(lines.length, locale)} lines; only the start and the lines around flagged ones are shown.`,
    );
  if (drawn.some((r) => r.kind === 'line' && isLong(r.text))) notes.push('Very long lines are wrapped.');
  return {
    kind: 'text',
    rows: drawn,
    offered,
    flagged,
    lineCount: lines.length,
    notes: notes.join(' '),
    barText: offered.length > 0 ? '' : p.truncated ? pastFirstMB : wholeFile,
  };
}

// Code points drawn visibly: the controls but tab, bidirectional controls, zero-width and
// joining characters, the byte-order mark, soft hyphen, separators, fillers, variation selectors
// and tag characters. The last two ranges lie beyond U+FFFF.
export const hiddenRanges: readonly [number, number][] = [
  [0x0000, 0x0008],
  [0x000a, 0x001f],
  [0x007f, 0x009f],
  [0x00ad, 0x00ad],
  [0x061c, 0x061c],
  [0x115f, 0x1160],
  [0x200b, 0x200f],
  [0x2028, 0x2029],
  [0x202a, 0x202e],
  [0x2060, 0x2064],
  [0x2066, 0x2069],
  [0x3164, 0x3164],
  [0xfe00, 0xfe0f],
  [0xfeff, 0xfeff],
  [0xffa0, 0xffa0],
  [0xe0000, 0xe007f],
  [0xe0100, 0xe01ef],
];

const hex = (cp: number) => cp.toString(16).toUpperCase().padStart(4, '0');

// With the u flag the expression walks the text by code point, so a pair beyond U+FFFF is one
// character and a lone surrogate is left as it is.
const hiddenClass = hiddenRanges.map(([a, b]) => (a === b ? `\\u{${hex(a)}}` : `\\u{${hex(a)}}-\\u{${hex(b)}}`)).join('');
const hiddenPattern = new RegExp(`[${hiddenClass}]`, 'gu');

export function isHidden(cp: number): boolean {
  return hiddenRanges.some(([a, b]) => cp >= a && cp <= b);
}

export interface Mark {
  mark: string;
  title: string;
}

// How a hidden code point is drawn: a C0 control or DEL as its control picture, every other one
// as ⟨U+XXXX⟩, each with a title that names it.
export function markOf(cp: number): Mark {
  if (cp <= 0x1f || cp === 0x7f)
    return { mark: String.fromCodePoint(cp === 0x7f ? 0x2421 : 0x2400 + cp), title: `Control character U+${hex(cp)}` };
  const kind = cp >= 0x80 && cp <= 0x9f ? 'Control' : 'Hidden';
  return { mark: `⟨U+${hex(cp)}⟩`, title: `${kind} character U+${hex(cp)}` };
}

export type Segment = { text: string } | Mark;

// A line as plain stretches and marks, in order.
export function segments(line: string): Segment[] {
  const out: Segment[] = [];
  let at = 0;
  for (const m of line.matchAll(hiddenPattern)) {
    const index = m.index ?? 0;
    if (index > at) out.push({ text: line.slice(at, index) });
    out.push(markOf(m[0].codePointAt(0)!));
    at = index + m[0].length;
  }
  if (at < line.length || out.length === 0) out.push({ text: line.slice(at) });
  return out;
}
