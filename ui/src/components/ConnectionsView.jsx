import { useEffect, useMemo, useState } from 'preact/hooks';
import { linkColors } from '../colors.js';
import { pollConnections } from '../connections-feed.js';
import { formatNumber } from '../format.js';
import { onVisibilityChange, pageVisible } from '../window-events.js';
import { Chip } from './Chip.jsx';
import { ConnectionList } from './ConnectionList.jsx';
import { Divider } from './Divider.jsx';
import { EmptyText } from './EmptyText.jsx';
import { SubHeader } from './SubHeader.jsx';

// The native side measures each flow's rates between two listings, so this
// period is also the window the rates are measured over.
const REFRESH_MS = 1000;

// The open flows, asked for about once a second while the view is shown, the
// popup is on screen and the system is on.
export function ConnectionsView({ status, onBack }) {
  const [list, setList] = useState([]);
  const [visible, setVisible] = useState(pageVisible);
  const colors = useMemo(() => linkColors(status.links), [status.links]);

  useEffect(() => onVisibilityChange(() => setVisible(pageVisible())), []);

  useEffect(() => {
    if (!status.on) {
      setList([]);
      return undefined;
    }
    // Hidden, nobody sees the list: each listing would scan /proc for
    // nothing. It stays as it was and is asked for again once shown.
    if (!visible) return undefined;
    return pollConnections(setList, REFRESH_MS);
  }, [status.on, visible]);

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
        <ConnectionList list={shown} colors={colors} />
      )}
    </div>
  );
}
