import { rowTexts } from '../summary.js';
import { KindIcon } from './KindIcon.jsx';
import { Switch } from './Switch.jsx';

// One link in the main view: kind, name, address and health, its current
// figure, its switch and, while it carries traffic, its share bar.
export function NetworkRow({ link, color, live, onToggle }) {
  const texts = rowTexts(link, live);
  return (
    <div class={link.present ? 'network-row' : 'network-row absent'} data-link={link.id}>
      <div class="network-top">
        <KindIcon kind={link.kind} color={color} />
        <div class="network-names">
          <div class="network-name one-line" title={link.description}>
            {link.name}
          </div>
          <div class="network-subtitle muted one-line">{texts.subtitle}</div>
        </div>
        <div class="network-values">
          <div class="network-value tabular">{texts.value}</div>
          <div class="network-caption muted one-line">{texts.caption}</div>
        </div>
        <Switch
          checked={link.enabled && link.present}
          label={`Use ${link.name}`}
          disabled={!link.present}
          onToggle={onToggle}
        />
      </div>
      {texts.used && (
        <div class="share-track">
          <div class="share-fill" style={{ width: `${link.share}%`, background: color }} />
        </div>
      )}
    </div>
  );
}
