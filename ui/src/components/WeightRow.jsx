import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { errorText } from '../format.js';
import { Dot } from './Dot.jsx';

const SEND_DELAY_MS = 250;

// A link's share weight with a slider. A drag sends one request, 250 ms after
// the slider stops; until the reply the row shows the dragged value.
export function WeightRow({ link, color, setStatus, setFailure }) {
  const [dragged, setDragged] = useState(null);
  const timer = useRef(null);

  // A move still waiting when the row goes away is dropped, not sent.
  useEffect(() => () => clearTimeout(timer.current), []);

  const weight = dragged ?? link.weight;
  const fill = Math.min(1, Math.max(0, (weight - 1) / 9));

  const move = (event) => {
    const value = Math.round(Number(event.currentTarget.value));
    setDragged(value);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setFailure(null);
      invoke('set_link_weight', { id: link.id, weight: value })
        .then(setStatus, (error) => setFailure(errorText(error)))
        .finally(() => setDragged(null));
    }, SEND_DELAY_MS);
  };

  return (
    <div class="weight-row" data-link={link.id}>
      <div class="weight-top">
        <Dot color={color} size={8} />
        <span class="weight-name one-line">{link.name}</span>
        <span class="weight-value tabular">{weight} / 10</span>
      </div>
      <input
        type="range"
        class="slider"
        min="1"
        max="10"
        step="1"
        value={weight}
        aria-label={`Share for ${link.name}`}
        style={{ '--fill': `${fill * 100}%` }}
        onInput={move}
      />
    </div>
  );
}
