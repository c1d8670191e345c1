import { compact, counted, grouped } from './numbers';

describe('compact numbers', () => {
  it.each([
    [0, '0'],
    [7, '7'],
    [999, '999'],
    [1000, '1k'],
    [1234, '1.2k'],
    [12_340, '12.3k'],
    [99_940, '99.9k'],
    [99_960, '100k'],
    [100_000, '100k'],
    [123_456, '123k'],
    [999_499, '999k'],
    [999_999, '1M'],
    [1_000_000, '1M'],
    [1_250_000, '1.3M'],
    [45_000_000, '45M'],
    [250_000_000, '250M'],
    [-5, '0'],
    [NaN, '0'],
  ])('%d reads %s', (n, want) => {
    expect(compact(n)).toBe(want);
  });
});

describe('grouped and counted', () => {
  it.each([
    [1, 'file', '1 file'],
    [0, 'file', '0 files'],
    [1204, 'file', '1,204 files'],
    [2, 'threat', '2 threats'],
  ])('%d %s', (n, word, want) => {
    expect(counted(n, word, 'en-US')).toBe(want);
  });

  it('uses the locale grouping', () => {
    expect(grouped(1234567, 'de-DE')).toBe('1.234.567');
  });
});
