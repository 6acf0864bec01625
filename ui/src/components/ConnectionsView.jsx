import { useEffect, useMemo, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { colorOf, linkColors } from '../colors.js';
import { formatNumber } from '../format.js';
import { Chip } from './Chip.jsx';
import { ConnectionRow } from './ConnectionRow.jsx';
import { Divider } from './Divider.jsx';
import { EmptyText } from './EmptyText.jsx';
import { SubHeader } from './SubHeader.jsx';

// The native side measures each flow's rates between two listings, so this
// period is also the window the rates are measured over.
const REFRESH_MS = 1000;

// The open flows, asked for once a second while the view is shown and the
// system is on.
export function ConnectionsView({ status, onBack }) {
  const [list, setList] = useState([]);
  const colors = useMemo(() => linkColors(status.links), [status.links]);

  useEffect(() => {
    if (!status.on) {
      setList([]);
      return undefined;
    }
    let running = true;
    const ask = () =>
      invoke('list_connections').then(
        (reply) => {
          // A reply that comes back after the refresh stopped is stale; one
          // that is not a list is taken as a failure.
          if (running && Array.isArray(reply)) setList(reply);
        },
        () => {},
      );
    ask();
    const timer = setInterval(ask, REFRESH_MS);
    return () => {
      running = false;
      clearInterval(timer);
    };
  }, [status.on]);

  // Turning off empties the list in the same render, not a frame later.
  const shown = status.on ? list : [];
  const chip = status.on ? <Chip>{formatNumber(shown.length)} open</Chip> : null;
  return (
    <div class="view connections-view">
      <SubHeader title="Connections" extra={chip} onBack={onBack} />
      <Divider />
      {shown.length === 0 ? (
        <EmptyText>
          {status.on ? 'No open connections right now.' : 'Turn on QuillMarrow to see which network each connection uses.'}
        </EmptyText>
      ) : (
        <div class="connection-list scroll" role="list">
          {shown.map((connection) => (
            <ConnectionRow key={connection.id} connection={connection} color={colorOf(colors, connection.linkId)} />
          ))}
        </div>
      )}
    </div>
  );
}
