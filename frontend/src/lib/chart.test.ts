import { chartModel, roundedMax } from './chart';
import { toActivity } from './records';

describe('rounded maximum', () => {
  it.each([
    [[0, 0, 0], 4],
    [[], 4],
    [[1], 1],
    [[3], 4],
    [[5], 8],
    [[9], 10],
    [[10], 10],
    [[11], 20],
    [[0, 150, 30], 200],
    [[401], 800],
    [[801], 1000],
    [[1204], 2000],
    [[3_000_001], 4_000_000],
  ])('%j gives %d', (values, want) => {
    expect(roundedMax(values)).toBe(want);
  });
});

describe('chart model', () => {
  const days = toActivity({
    days: [
      { day: '2026-02-27', files_checked: 150 },
      { day: '2026-02-28', files_checked: 30, threats_stopped: 2 },
      { day: '2026-03-01', files_checked: 0, threats_stopped: 6 },
    ],
  }).days;

  it('labels four quarter lines as compact numbers', () => {
    const m = chartModel(days, 'en-US');
    expect(m.max).toBe(200);
    expect(m.grid.map((g) => g.label)).toEqual(['50', '100', '150', '200']);
  });

  it('keeps the threats line within 55 % with a maximum of at least 4', () => {
    const m = chartModel(days, 'en-US');
    expect(m.threatMax).toBe(6);
    expect(m.points.map((p) => p.threats)).toEqual([0, (2 / 6) * 0.55, 0.55]);
    expect(chartModel(days.slice(0, 2), 'en-US').threatMax).toBe(4);
  });

  it('names the days by short weekday, the last one Today', () => {
    expect(chartModel(days, 'en-US').labels).toEqual(['Fri', 'Sat', 'Today']);
  });
});
