import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { colorOf } from '../colors.js';
import { ConnectionRow, ROW_HEIGHT } from './ConnectionRow.jsx';

// Fixed sizes the windowing counts with; they match the stylesheet's list.
const GAP = 2;
const PITCH = ROW_HEIGHT + GAP;
const PADDING = 8;
// The list never shows more than this, so it never has more rows in view;
// counting with it also covers a list that a short window squeezes.
const MAX_HEIGHT = 440;
// Rows drawn beyond each edge of the visible part, so a quick scroll shows no
// blank before the next render.
const OVERSCAN = 6;

// The rows to draw for a scroll position: [first, end) of count rows.
function visibleRange(count, scrollTop, height) {
  const first = Math.max(0, Math.floor((scrollTop - PADDING) / PITCH) - OVERSCAN);
  const end = Math.min(count, Math.ceil((scrollTop + height - PADDING) / PITCH) + OVERSCAN);
  return [Math.min(first, count), Math.max(end, first)];
}

// The open flows as a scrolling list. Tens of thousands of flows are
// possible: only the rows in view (and a few around them) are in the page,
// and spacers stand for the others, so the list scrolls through all of them.
export function ConnectionList({ list, colors }) {
  const scroller = useRef(null);
  const [top, setTop] = useState(0);
  const measure = () => {
    if (scroller.current) setTop(scroller.current.scrollTop);
  };
  // A shorter list can pull the scroll position back without a scroll event.
  useLayoutEffect(measure, [list.length]);

  const count = list.length;
  const [first, end] = visibleRange(count, top, MAX_HEIGHT);
  // The flex gap also falls between a spacer and its neighbouring row.
  const above = first * PITCH - GAP;
  const below = (count - end) * PITCH - GAP;
  return (
    <div ref={scroller} class="connection-list scroll" role="list" onScroll={measure} data-fit-content>
      <div class="connection-rows">
        {first > 0 && <div class="list-spacer" aria-hidden="true" style={{ height: `${above}px` }} />}
        {list.slice(first, end).map((connection, i) => (
          <ConnectionRow
            key={connection.id}
            connection={connection}
            color={colorOf(colors, connection.linkId)}
            position={first + i + 1}
            count={count}
          />
        ))}
        {end < count && <div class="list-spacer" aria-hidden="true" style={{ height: `${below}px` }} />}
      </div>
    </div>
  );
}
