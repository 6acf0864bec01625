// A small round marker in a given colour.
export function Dot({ color, size = 6 }) {
  return <span class="dot" style={{ background: color, width: `${size}px`, height: `${size}px` }} />;
}
