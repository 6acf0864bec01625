// The one place where numbers become text: byte sizes, rates, counts,
// latencies, and failures turned into the text a view shows.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const grouping = new Intl.NumberFormat('en-US');

// A byte count as value and unit, base 1000. Kept apart so the ring's centre
// can draw the two separately.
export function byteParts(count) {
  let t = Number.isFinite(count) && count > 0 ? count : 0;
  let i = 0;
  while (t >= 1000 && i < UNITS.length - 1) {
    t /= 1000;
    i += 1;
  }
  let value = t.toFixed(i === 0 || t >= 100 ? 0 : 1);
  // Rounding can carry into the next unit: 999,960 B is 1.0 MB, not 1000 KB.
  if (Number(value) >= 1000 && i < UNITS.length - 1) {
    value = '1.0';
    i += 1;
  }
  return { value, unit: UNITS[i] };
}

export function formatBytes(count) {
  const { value, unit } = byteParts(count);
  return `${value} ${unit}`;
}

export function rateParts(bytesPerSecond) {
  const { value, unit } = byteParts(bytesPerSecond);
  return { value, unit: `${unit}/s` };
}

export function formatRate(bytesPerSecond) {
  const { value, unit } = rateParts(bytesPerSecond);
  return `${value} ${unit}`;
}

export function formatNumber(n) {
  return grouping.format(n);
}

export function formatCount(n, noun, plural = `${noun}s`) {
  return `${formatNumber(n)} ${n === 1 ? noun : plural}`;
}

export function formatLatency(ms) {
  return `${formatNumber(Math.round(ms))} ms`;
}

export function errorText(failure) {
  let text;
  if (typeof failure === 'string') text = failure;
  else if (failure instanceof Error) text = failure.message;
  else text = String(failure);
  if (text === '') return text;
  const first = String.fromCodePoint(text.codePointAt(0));
  return first.toUpperCase() + text.slice(first.length);
}
