import { formatRate } from '../format.js';
import { Dot } from './Dot.jsx';

function appName(connection) {
  if (connection.app != null) return connection.app;
  return connection.proto === 'udp' ? 'UDP' : 'Unknown app';
}

// One open flow: who made it, where it goes, how fast it moves, which link
// carries it.
export function ConnectionRow({ connection, color }) {
  const rate = connection.rxRate + connection.txRate;
  return (
    <div class="connection-row" role="listitem" data-id={connection.id}>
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
