import { Activity, Gauge, List, Settings } from 'lucide-preact';
import { useMemo, useState } from 'preact/hooks';
import logoUrl from '../assets/northpine-crafts.png';
import { invoke } from '../bridge.js';
import { colorOf, linkColors } from '../colors.js';
import { errorText } from '../format.js';
import { footerText, noticeText, shownLinks, statusLine, usedLinks } from '../summary.js';
import { Chip } from './Chip.jsx';
import { Divider } from './Divider.jsx';
import { Dot } from './Dot.jsx';
import { EmptyText } from './EmptyText.jsx';
import { IconButton } from './IconButton.jsx';
import { MinimizeButton } from './MinimizeButton.jsx';
import { NetworkRow } from './NetworkRow.jsx';
import { Notice } from './Notice.jsx';
import { OffCard } from './OffCard.jsx';
import { SectionTitle } from './SectionTitle.jsx';
import { Switch } from './Switch.jsx';
import { ThroughputRing } from './ThroughputRing.jsx';

// The first view: the master switch, the throughput ring or the off card, the
// networks with their switches, and the way to the other views.
export function MainView({ status, setStatus, openSettings, openConnections }) {
  // 'on' or 'off' while this view's own set_enabled request is under way.
  const [pending, setPending] = useState(null);
  const [failure, setFailure] = useState(null);

  const busy = pending !== null || status.busy;
  const colors = useMemo(() => linkColors(status.links), [status.links]);
  const line = statusLine(status, pending);
  const notice = noticeText(status, failure);
  const links = shownLinks(status);

  const switchSystem = (on) => {
    setPending(on ? 'on' : 'off');
    setFailure(null);
    invoke('set_enabled', { enabled: on })
      .then(setStatus, (error) => setFailure(errorText(error)))
      .finally(() => setPending(null));
  };

  const switchLink = (link, enabled) => {
    setFailure(null);
    invoke('set_link_enabled', { id: link.id, enabled }).then(setStatus, (error) => setFailure(errorText(error)));
  };

  return (
    <div class="view main-view">
      <header class="main-header">
        <span class="mark">
          <img src={logoUrl} alt="" width="28" height="28" />
        </span>
        <div class="title-block">
          <div class="product-name">QuillMarrow</div>
          {/* Texts are block elements here: WebKit leaves the text of a span
              that is a flex item out of the accessibility tree. The status line
              is a polite live region, so turning on or off is announced. */}
          <div class="status-line" role="status">
            <Dot color={line.dot} />
            <div class="one-line">{line.text}</div>
          </div>
        </div>
        <Switch checked={status.on} label="QuillMarrow" disabled={busy} onToggle={switchSystem} />
        <MinimizeButton />
      </header>

      {/* Between header and footer, the part that scrolls when the window is
          too short for it: many networks make both the ring's legend and the
          list long. */}
      <div class="main-body scroll" data-fit-content>
        <div class="main-body-content">
          {notice && <Notice text={notice} />}

          {status.on ? (
            <section class="throughput" aria-label="Throughput">
              <ThroughputRing links={usedLinks(status)} colors={colors} rxRate={status.rxRate} txRate={status.txRate} />
            </section>
          ) : (
            <OffCard status={status} busy={busy} onTurnOn={() => switchSystem(true)} />
          )}

          <Divider />

          <section class="networks" aria-label="Networks">
            <div class="networks-head">
              <SectionTitle>Networks</SectionTitle>
              {status.settings.adaptive && (
                <Chip icon={<Gauge size={12} />} onClick={openSettings}>
                  Adaptive
                </Chip>
              )}
            </div>
            {links.map((link) => (
              <NetworkRow
                key={link.id}
                link={link}
                color={colorOf(colors, link.id)}
                live={status.on}
                onToggle={(enabled) => switchLink(link, enabled)}
              />
            ))}
            {links.length === 0 && (
              <EmptyText>{status.links.length === 0 ? 'No networks found.' : 'No networks are connected.'}</EmptyText>
            )}
          </section>
        </div>
      </div>

      <footer class="main-footer">
        <div class="footer-text">
          <Activity size={14} class="footer-icon" />
          <div class="one-line">{footerText(status)}</div>
        </div>
        <div class="footer-buttons">
          <IconButton label="Connections" onClick={openConnections}>
            <List size={16} />
          </IconButton>
          <IconButton label="Settings" onClick={openSettings}>
            <Settings size={16} />
          </IconButton>
        </div>
      </footer>
    </div>
  );
}
