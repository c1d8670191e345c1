import { fnv1a32 } from './fnv';
import { radarDots, radarPlace } from './radar';
import { toActivity } from './records';

describe('radar places', () => {
  it.each(['/home/u/code/shop-api', '/home/u/code/blog', 'C:\\Users\\u\\src\\tool', ''])('%j sits where its hashes put it', (path) => {
    const h = fnv1a32(path);
    const h2 = fnv1a32(path + '\0');
    expect(radarPlace(path)).toEqual({ left: 6 + (h % 8800) / 100, top: 14 + (h2 % 7200) / 100 });
  });

  it('pins one place exactly', () => {
    expect(fnv1a32('/home/u/code/shop-api')).toBe(1716822541);
    expect(fnv1a32('/home/u/code/shop-api\0')).toBe(607853175);
    const { left, top } = radarPlace('/home/u/code/shop-api');
    expect(left).toBeCloseTo(47.41, 10);
    expect(top).toBeCloseTo(17.75, 10);
  });

  it('stays inside the picture', () => {
    for (let i = 0; i < 500; i++) {
      const { left, top } = radarPlace(`/p/${i}`);
      expect(left).toBeGreaterThanOrEqual(6);
      expect(left).toBeLessThan(94);
      expect(top).toBeGreaterThanOrEqual(14);
      expect(top).toBeLessThan(86);
    }
  });

  it('shows at most 60 projects and labels the first with alerts', () => {
    const projects = Array.from({ length: 70 }, (_, i) => ({ path: `/p/${i}`, name: `p${i}`, alerts: i === 3 || i === 5 ? 1 : 0 }));
    const dots = radarDots(toActivity({ projects }).projects);
    expect(dots).toHaveLength(60);
    expect(dots.filter((d) => d.alert).map((d) => d.name)).toEqual(['p3', 'p5']);
    expect(dots.filter((d) => d.label).map((d) => d.label)).toEqual(['⚠ Alert in p3']);
  });
});
