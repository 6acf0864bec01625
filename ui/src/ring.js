// Geometry and timing of the throughput ring.

export const RING_BOX = 120;
export const RING_STROKE = 10.8;
export const RING_RADIUS = 109.2 / 2;
export const CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;
export const ARC_GAP = 4;
export const GLIDE_MS = 400;

// One arc per share, in order, clockwise from the top: its length and its
// distance along the circle. Shares of 0 draw nothing and take no gap.
export function arcLayout(shares) {
  const drawn = shares.filter((share) => share > 0).length;
  const gap = drawn > 1 ? ARC_GAP : 0;
  const available = CIRCUMFERENCE - drawn * gap;
  let offset = 0;
  return shares.map((share) => {
    if (!(share > 0)) return { length: 0, offset };
    const arc = { length: (available * share) / 100, offset };
    offset += arc.length + gap;
    return arc;
  });
}

// Cubic ease-out over the glide: the value shown at time elapsed of a glide
// from `from` to `to`.
export function glideValue(from, to, elapsed) {
  const p = Math.min(1, Math.max(0, elapsed / GLIDE_MS));
  const eased = 1 - (1 - p) ** 3;
  return from + (to - from) * eased;
}
