// Link colours: one per kind, and further colours for links whose kind colour
// an earlier link already holds. The colours are the stylesheet's variables.

const KIND_COLORS = {
  wifi: 'var(--net-wifi)',
  phone: 'var(--net-phone)',
  cellular: 'var(--net-phone)',
  ethernet: 'var(--net-eth)',
};
const EXTRA_COLORS = ['var(--net-alt-1)', 'var(--net-alt-2)', 'var(--net-alt-3)', 'var(--net-alt-4)'];
export const MUTED = 'var(--text-3)';

export function kindColor(kind) {
  return KIND_COLORS[kind] ?? MUTED;
}

// Names compare as English text with digit runs taken by value, so "Wi-Fi 2"
// comes before "Wi-Fi 10".
const byName = new Intl.Collator('en', { numeric: true });

function compareLinks(a, b) {
  const named = byName.compare(a.name, b.name);
  if (named !== 0) return named;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

// Given the status's whole link list (hidden links too, so that a link keeps
// its colour in every view), a map from link id to colour.
export function linkColors(links) {
  const taken = new Set();
  const colours = new Map();
  let extra = 0;
  for (const link of [...links].sort(compareLinks)) {
    const base = kindColor(link.kind);
    if (!taken.has(base)) {
      taken.add(base);
      colours.set(link.id, base);
    } else {
      colours.set(link.id, EXTRA_COLORS[extra % EXTRA_COLORS.length]);
      extra += 1;
    }
  }
  return colours;
}

export function colorOf(colours, id) {
  return (id != null && colours.get(id)) || MUTED;
}
