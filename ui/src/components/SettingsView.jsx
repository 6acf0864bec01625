import { useMemo, useState } from 'preact/hooks';
import { invoke } from '../bridge.js';
import { colorOf, linkColors } from '../colors.js';
import { errorText } from '../format.js';
import { Divider } from './Divider.jsx';
import { DnsEditor } from './DnsEditor.jsx';
import { Notice } from './Notice.jsx';
import { SectionTitle } from './SectionTitle.jsx';
import { SettingRow } from './SettingRow.jsx';
import { SubHeader } from './SubHeader.jsx';
import { Switch } from './Switch.jsx';
import { WeightRow } from './WeightRow.jsx';

const BALANCING = [
  {
    key: 'adaptive',
    label: 'Adaptive weighting',
    description: 'Faster networks get more new connections, based on what they actually deliver.',
  },
  {
    key: 'sticky',
    label: 'Keep sites on one network',
    description: 'Fixes sign-outs on banking sites, but one site no longer gets the combined speed.',
  },
  { key: 'captureIpv6', label: 'Include IPv6', description: 'Balance IPv6 traffic on networks that have it.' },
];
const APP = [
  { key: 'startOnLogin', label: 'Start on login', description: null },
  {
    key: 'hideUnavailable',
    label: 'Hide unavailable networks',
    description: "Leaves unplugged cables and networks that aren't connected out of the list.",
  },
];

// The options, one change at a time: each switch sends its one key, and the
// reply (a fresh status) is what the view shows.
export function SettingsView({ status, setStatus, onBack }) {
  const [failure, setFailure] = useState(null);
  const settings = status.settings;
  const colors = useMemo(() => linkColors(status.links), [status.links]);
  const present = status.links.filter((link) => link.present);

  const change = (key, value) => {
    setFailure(null);
    invoke('set_option', { change: { [key]: value } }).then(setStatus, (error) => setFailure(errorText(error)));
  };

  const optionRows = (options) =>
    options.map((option) => (
      <SettingRow key={option.key} label={option.label} description={option.description}>
        <Switch checked={settings[option.key]} label={option.label} onToggle={(value) => change(option.key, value)} />
      </SettingRow>
    ));

  return (
    <div class="view settings-view">
      <SubHeader title="Settings" onBack={onBack} />
      {failure && <Notice text={failure} />}
      <Divider />
      <div class="settings-body scroll">
        <section class="settings-section" aria-label="Balancing">
          <SectionTitle>Balancing</SectionTitle>
          <div class="rows">{optionRows(BALANCING)}</div>
        </section>
        {present.length > 0 && (
          <>
            <Divider />
            <section class="settings-section" aria-label="Share of new connections">
              <SectionTitle>Share of new connections</SectionTitle>
              <div class="rows">
                {present.map((link) => (
                  <WeightRow
                    key={link.id}
                    link={link}
                    color={colorOf(colors, link.id)}
                    setStatus={setStatus}
                    setFailure={setFailure}
                  />
                ))}
              </div>
            </section>
          </>
        )}
        <Divider />
        <section class="settings-section" aria-label="App">
          <SectionTitle>App</SectionTitle>
          <div class="rows">
            {optionRows(APP)}
            <DnsEditor dns={settings.dns} setStatus={setStatus} />
          </div>
        </section>
        <div class="end-spacer" />
      </div>
    </div>
  );
}
