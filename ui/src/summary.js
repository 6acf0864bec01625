// What the main view says about the status: the status line, each network
// row's texts and the footer. Pure functions of the status, so every rule is
// tested without a browser.
import { errorText, formatBytes, formatCount, formatLatency, formatNumber, formatRate } from './format.js';

const DASH = '—';
const PLATFORM_NAMES = { linux: 'Linux' };

export const DOT_MUTED = 'var(--text-3)';
export const DOT_OK = 'var(--ok)';
export const DOT_WARN = 'var(--warn)';

const hasError = (status) => status.error != null && status.error !== '';

// The links that carry traffic while on.
export function usedLinks(status) {
  return status.links.filter((link) => link.present && link.enabled);
}

// pending: 'on' or 'off' while the view's own switch request is under way.
export function statusLine(status, pending) {
  const direction = pending ?? (status.busy ? (status.on ? 'off' : 'on') : null);
  if (direction === 'on') return { text: 'Turning on…', dot: DOT_MUTED };
  if (direction === 'off') return { text: 'Turning off…', dot: DOT_MUTED };
  if (status.on) {
    const n = usedLinks(status).length;
    return {
      text: n === 1 ? 'On · using 1 network' : `Combining ${formatNumber(n)} networks`,
      dot: hasError(status) ? DOT_WARN : DOT_OK,
    };
  }
  const defaultLink = status.links.find((link) => link.isDefault);
  const platform = PLATFORM_NAMES[status.platform] ?? status.platform;
  return {
    text: defaultLink ? `Off · ${platform} is using ${defaultLink.name} only` : 'Off',
    dot: hasError(status) ? DOT_WARN : DOT_MUTED,
  };
}

// The failure of the view's own last request wins over the status's error.
export function noticeText(status, failure) {
  if (failure) return failure;
  return hasError(status) ? errorText(status.error) : null;
}

export function shownLinks(status) {
  return status.settings.hideUnavailable ? status.links.filter((link) => link.present) : status.links;
}

function addressAndHealth(link) {
  const parts = [];
  if (link.address) parts.push(link.address);
  if (link.health === 'down') parts.push('No internet');
  else if (link.latencyMs != null) parts.push(formatLatency(link.latencyMs));
  return parts.join(' · ');
}

// Subtitle, value and caption of one network row; live is the status's on.
export function rowTexts(link, live) {
  if (!link.present) {
    return {
      used: false,
      subtitle: link.kind === 'ethernet' ? 'Cable unplugged' : 'Not connected',
      value: DASH,
      caption: 'Not available',
    };
  }
  const subtitle = addressAndHealth(link);
  if (live && link.enabled) {
    return {
      used: true,
      subtitle,
      value: formatRate(link.rxRate),
      caption: `${link.share}% · ${formatNumber(link.connections)} conn`,
    };
  }
  if (live) return { used: false, subtitle, value: DASH, caption: 'Not used' };
  return {
    used: false,
    subtitle,
    value: link.latencyMs != null ? formatLatency(link.latencyMs) : DASH,
    caption: link.isDefault ? 'Default route' : 'Ready',
  };
}

export function footerText(status) {
  if (status.on) {
    return `${formatCount(status.connections, 'connection')} · ${formatBytes(status.todayBytes)} today`;
  }
  const ready = status.links.filter((link) => link.present).length;
  return `${formatCount(ready, 'network')} ready`;
}
