import { EthernetPort, Network, Smartphone, Wifi } from 'lucide-preact';

const ICONS = { wifi: Wifi, ethernet: EthernetPort, phone: Smartphone, cellular: Smartphone };

// The link kind's line icon in the link's colour, on a box tinted with it.
export function KindIcon({ kind, color }) {
  const Icon = ICONS[kind] ?? Network;
  return (
    <span class="kind-icon" style={{ color, background: `color-mix(in srgb, ${color} 15%, transparent)` }}>
      <Icon size={16} />
    </span>
  );
}
