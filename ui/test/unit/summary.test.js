import { describe, expect, test } from 'vitest';
import { makeLink, makeStatus } from '../../src/dev/statuses.js';
import { DOT_MUTED, DOT_OK, DOT_WARN, footerText, noticeText, rowTexts, shownLinks, statusLine } from '../../src/summary.js';

const wifi = (overrides = {}) => makeLink({ id: 'wlan0', name: 'Wi-Fi', kind: 'wifi', ...overrides });
const eth = (overrides = {}) => makeLink({ id: 'eth0', name: 'Ethernet', kind: 'ethernet', ...overrides });

describe('status line', () => {
  test.each([
    { name: 'own request turning on', status: makeStatus(), pending: 'on', text: 'Turning on…', dot: DOT_MUTED },
    { name: 'own request turning off', status: makeStatus({ on: true }), pending: 'off', text: 'Turning off…', dot: DOT_MUTED },
    { name: 'busy elsewhere while off', status: makeStatus({ busy: true }), text: 'Turning on…', dot: DOT_MUTED },
    { name: 'busy elsewhere while on', status: makeStatus({ on: true, busy: true }), text: 'Turning off…', dot: DOT_MUTED },
    {
      name: 'the own request wins over busy',
      status: makeStatus({ on: true, busy: true }),
      pending: 'on',
      text: 'Turning on…',
      dot: DOT_MUTED,
    },
    {
      name: 'on with one link used',
      status: makeStatus({ on: true, links: [wifi(), eth({ enabled: false }), makeLink({ id: 'x', present: false })] }),
      text: 'On · using 1 network',
      dot: DOT_OK,
    },
    { name: 'on with none', status: makeStatus({ on: true }), text: 'Combining 0 networks', dot: DOT_OK },
    {
      name: 'on with two',
      status: makeStatus({ on: true, links: [wifi(), eth()] }),
      text: 'Combining 2 networks',
      dot: DOT_OK,
    },
    {
      name: 'on with a thousand or more: grouped',
      status: makeStatus({ on: true, links: Array.from({ length: 1200 }, (_, i) => wifi({ id: `l${i}` })) }),
      text: 'Combining 1,200 networks',
      dot: DOT_OK,
    },
    {
      name: 'on with an error',
      status: makeStatus({ on: true, links: [wifi(), eth()], error: 'QuillMarrow stopped unexpectedly' }),
      text: 'Combining 2 networks',
      dot: DOT_WARN,
    },
    {
      name: 'off with a default link',
      status: makeStatus({ links: [eth(), wifi({ isDefault: true })] }),
      text: 'Off · Linux is using Wi-Fi only',
      dot: DOT_MUTED,
    },
    { name: 'off without a default link', status: makeStatus({ links: [eth()] }), text: 'Off', dot: DOT_MUTED },
    {
      name: 'off with an error',
      status: makeStatus({ error: "Couldn't turn on: no network is available" }),
      text: 'Off',
      dot: DOT_WARN,
    },
    { name: 'an empty error is no error', status: makeStatus({ error: '' }), text: 'Off', dot: DOT_MUTED },
  ])('$name: $text', ({ status, pending = null, text, dot }) => {
    expect(statusLine(status, pending)).toEqual({ text, dot });
  });
});

describe('network row texts', () => {
  test.each([
    {
      name: 'unplugged cable',
      link: eth({ present: false, address: null, latencyMs: null }),
      live: true,
      want: { used: false, subtitle: 'Cable unplugged', value: '—', caption: 'Not available' },
    },
    {
      name: 'Wi-Fi not connected',
      link: wifi({ present: false, enabled: true }),
      live: false,
      want: { used: false, subtitle: 'Not connected', value: '—', caption: 'Not available' },
    },
    {
      name: 'used link',
      link: wifi({ address: '192.168.1.34', latencyMs: 18, rxRate: 1500, share: 62, connections: 14 }),
      live: true,
      want: { used: true, subtitle: '192.168.1.34 · 18 ms', value: '1.5 KB/s', caption: '62% · 14 conn' },
    },
    {
      name: 'used link without internet',
      link: wifi({ address: '192.168.1.34', health: 'down', latencyMs: 18 }),
      live: true,
      want: { used: true, subtitle: '192.168.1.34 · No internet', value: '0 B/s', caption: '0% · 0 conn' },
    },
    {
      name: 'on but switched off',
      link: wifi({ enabled: false }),
      live: true,
      want: { used: false, subtitle: '192.168.1.20 · 12 ms', value: '—', caption: 'Not used' },
    },
    {
      name: 'off, default route',
      link: wifi({ isDefault: true, latencyMs: 23 }),
      live: false,
      want: { used: false, subtitle: '192.168.1.20 · 23 ms', value: '23 ms', caption: 'Default route' },
    },
    {
      name: 'off, ready, no latency yet',
      link: wifi({ latencyMs: null }),
      live: false,
      want: { used: false, subtitle: '192.168.1.20', value: '—', caption: 'Ready' },
    },
    {
      name: 'no address and no latency: empty subtitle',
      link: wifi({ address: null, latencyMs: null }),
      live: false,
      want: { used: false, subtitle: '', value: '—', caption: 'Ready' },
    },
    {
      name: 'empty address, down',
      link: wifi({ address: '', health: 'down' }),
      live: false,
      want: { used: false, subtitle: 'No internet', value: '12 ms', caption: 'Ready' },
    },
    {
      name: 'counts and latencies of a thousand or more are grouped',
      link: wifi({ address: null, latencyMs: 1234.4, rxRate: 0, share: 100, connections: 15000 }),
      live: true,
      want: { used: true, subtitle: '1,234 ms', value: '0 B/s', caption: '100% · 15,000 conn' },
    },
    {
      name: 'a latency of a thousand or more, off',
      link: wifi({ latencyMs: 1000 }),
      live: false,
      want: { used: false, subtitle: '192.168.1.20 · 1,000 ms', value: '1,000 ms', caption: 'Ready' },
    },
    {
      name: 'IPv6 address only',
      link: wifi({ address: 'fd00::5', latencyMs: 7 }),
      live: false,
      want: { used: false, subtitle: 'fd00::5 · 7 ms', value: '7 ms', caption: 'Ready' },
    },
  ])('$name', ({ link, live, want }) => {
    expect(rowTexts(link, live)).toEqual(want);
  });
});

describe('footer', () => {
  test.each([
    { status: makeStatus({ on: true, connections: 12, todayBytes: 1_400_000_000 }), text: '12 connections · 1.4 GB today' },
    { status: makeStatus({ on: true, connections: 1, todayBytes: 0 }), text: '1 connection · 0 B today' },
    { status: makeStatus({ on: true, connections: 1234, todayBytes: 999 }), text: '1,234 connections · 999 B today' },
    { status: makeStatus({ links: [wifi(), eth({ present: false })] }), text: '1 network ready' },
    { status: makeStatus({ links: [wifi(), eth()] }), text: '2 networks ready' },
    { status: makeStatus(), text: '0 networks ready' },
  ])('$text', ({ status, text }) => {
    expect(footerText(status)).toBe(text);
  });
});

describe('notice and shown links', () => {
  test.each([
    { failure: null, error: null, want: null },
    { failure: null, error: '', want: null },
    { failure: null, error: 'no network is available', want: 'No network is available' },
    { failure: 'No network eth9', error: 'no network is available', want: 'No network eth9' },
  ])('failure $failure with error $error shows $want', ({ failure, error, want }) => {
    expect(noticeText(makeStatus({ error }), failure)).toBe(want);
  });

  test('hiding unavailable networks keeps only present links, in order', () => {
    const links = [eth({ present: false }), wifi(), makeLink({ id: 'usb0', present: true })];
    expect(shownLinks(makeStatus({ links })).map((l) => l.id)).toEqual(['eth0', 'wlan0', 'usb0']);
    expect(shownLinks(makeStatus({ links, settings: { hideUnavailable: true } })).map((l) => l.id)).toEqual(['wlan0', 'usb0']);
  });
});
