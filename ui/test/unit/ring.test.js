import { describe, expect, test } from 'vitest';
import { CIRCUMFERENCE, GLIDE_MS, arcLayout, glideValue } from '../../src/ring.js';

describe('arc layout', () => {
  test('the circumference is that of a 54.6 px radius', () => {
    expect(CIRCUMFERENCE).toBeCloseTo(343.06, 2);
  });

  test.each([
    { name: 'one link at 100 closes the circle with no gap', shares: [100], want: [[CIRCUMFERENCE, 0]] },
    { name: 'all shares 0 draw nothing', shares: [0, 0, 0], want: [[0, 0], [0, 0], [0, 0]] },
    { name: 'no links', shares: [], want: [] },
    { name: '70/30 with a 4 px gap after each arc', shares: [70, 30], want: [[234.54, 0], [100.52, 238.54]] },
    {
      name: 'a share of 0 takes no room and no gap',
      shares: [60, 0, 40],
      want: [[(CIRCUMFERENCE - 8) * 0.6, 0], [0, (CIRCUMFERENCE - 8) * 0.6 + 4], [(CIRCUMFERENCE - 8) * 0.4, (CIRCUMFERENCE - 8) * 0.6 + 4]],
    },
    { name: 'a single drawn arc among zeros has no gap', shares: [0, 100], want: [[0, 0], [CIRCUMFERENCE, 0]] },
  ])('$name', ({ shares, want }) => {
    const arcs = arcLayout(shares);
    expect(arcs).toHaveLength(want.length);
    arcs.forEach((arc, i) => {
      expect(arc.length).toBeCloseTo(want[i][0], 2);
      expect(arc.offset).toBeCloseTo(want[i][1], 2);
    });
  });

  test('shares summing to 100 make exactly one turn with their gaps', () => {
    const arcs = arcLayout([50, 25, 25]);
    const last = arcs[arcs.length - 1];
    expect(last.offset + last.length + 4).toBeCloseTo(CIRCUMFERENCE, 9);
  });
});

describe('centre glide', () => {
  test('starts at the old value, ends at the new one and stays there', () => {
    expect(glideValue(0, 1000, 0)).toBe(0);
    expect(glideValue(0, 1000, GLIDE_MS)).toBe(1000);
    expect(glideValue(0, 1000, GLIDE_MS * 3)).toBe(1000);
    expect(glideValue(0, 1000, -5)).toBe(0);
  });

  test('cubic ease-out: fast at first, slow at the end, always rising', () => {
    expect(glideValue(0, 1000, GLIDE_MS / 2)).toBeCloseTo(875, 9);
    const steps = Array.from({ length: 9 }, (_, i) => glideValue(0, 1e7, (i * GLIDE_MS) / 8));
    const rises = steps.slice(1).map((v, i) => v - steps[i]);
    rises.forEach((rise) => expect(rise).toBeGreaterThan(0));
    rises.slice(1).forEach((rise, i) => expect(rise).toBeLessThan(rises[i]));
  });

  test('falling values glide down', () => {
    expect(glideValue(1000, 0, GLIDE_MS / 2)).toBeCloseTo(125, 9);
  });
});
