import { formatRate } from '../format.js';
import { Dot } from './Dot.jsx';

function appName(connection) {
  if (connection.app != null) return connection.app;
  return connection.proto === 'udp' ? 'UDP' : 'Unknown app';
}

// Every row has this height, so the list can tell which rows are in view
// without measuring them.
export const ROW_HEIGHT = 46;

// One open flow: who made it, where it goes, how fast it moves, which link
// carries it. position and count place it in the whole list for assistive
// technology, since only the rows in view are in the page.
export function ConnectionRow({ connection, color, position, count }) {
  const rate = connection.rxRate + connection.txRate;
  return (
    <div
      class="connection-row"
      role="listitem"
      aria-posinset={position}
      aria-setsize={count}
      data-id={connection.id}
      style={{ height: `${ROW_HEIGHT}px` }}
    >
      <div class="connection-left">
        <div class="connection-app one-line">{appName(connection)}</div>
        <div class="muted one-line" title={connection.destination}>
          {connection.host ?? connection.destination}
        </div>
      </div>
      <div class="connection-right">
        <div class="connection-rate tabular one-line">{rate > 0 ? formatRate(rate) : '—'}</div>
        <div class="connection-link muted">
          <Dot color={color} />
          <span class="one-line">{connection.linkName ?? '—'}</span>
        </div>
      </div>
    </div>
  );
}
