import { useEffect, useRef, useState } from 'preact/hooks';
import { rateParts } from '../format.js';
import { GLIDE_MS, glideValue } from '../ring.js';

// The rate in the middle of the ring. It glides to each new value instead of
// jumping; only this small component redraws on every frame of a glide.
export function RingCentre({ rate }) {
  const [shown, setShown] = useState(rate);
  const current = useRef(rate);
  const first = useRef(true);

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return undefined;
    }
    const from = current.current;
    const start = performance.now();
    let frame = requestAnimationFrame(function step(now) {
      const elapsed = now - start;
      current.current = glideValue(from, rate, elapsed);
      setShown(current.current);
      if (elapsed < GLIDE_MS) frame = requestAnimationFrame(step);
    });
    // A new value or the ring going away ends this glide where it stands.
    return () => cancelAnimationFrame(frame);
  }, [rate]);

  const { value, unit } = rateParts(shown);
  return (
    <div class="ring-centre">
      <div class="ring-value tabular">{value}</div>
      <div class="ring-unit">{unit}</div>
    </div>
  );
}
