// Status records as the native side sends them, for the development preview,
// the tests and the screenshots. Overrides replace whole keys.

export function makeLink(overrides = {}) {
  return {
    id: 'eth0',
    name: 'Ethernet',
    description: 'Intel Ethernet Controller I225-V',
    kind: 'ethernet',
    address: '192.168.1.20',
    gateway: '192.168.1.1',
    speedBps: 1000000000,
    latencyMs: 12,
    health: 'up',
    present: true,
    isDefault: false,
    enabled: true,
    weight: 5,
    rxRate: 0,
    txRate: 0,
    share: 0,
    connections: 0,
    ...overrides,
  };
}

export function makeStatus(overrides = {}) {
  const { settings, ...rest } = overrides;
  return {
    platform: 'linux',
    version: '1.2.0',
    on: false,
    busy: false,
    elevated: true,
    canElevate: true,
    error: null,
    ipv6: false,
    rxRate: 0,
    txRate: 0,
    connections: 0,
    todayBytes: 0,
    links: [],
    ...rest,
    settings: {
      adaptive: false,
      sticky: false,
      captureIpv6: true,
      dns: ['1.1.1.1', '8.8.8.8'],
      startOnLogin: false,
      checkUpdates: true,
      hideUnavailable: false,
      ...settings,
    },
  };
}

// A laptop with Wi-Fi, a tethered phone and an unplugged cable.
export function homeLinks(on) {
  return [
    makeLink({
      id: 'wlan0',
      name: 'Wi-Fi',
      description: 'Intel Wi-Fi 6 AX201',
      kind: 'wifi',
      address: '192.168.1.34',
      latencyMs: 18,
      isDefault: true,
      rxRate: on ? 2400000 : 0,
      txRate: on ? 310000 : 0,
      share: on ? 62 : 0,
      connections: on ? 14 : 0,
    }),
    makeLink({
      id: 'usb0',
      name: 'Phone',
      description: 'Pixel USB tethering',
      kind: 'phone',
      address: '10.42.0.17',
      latencyMs: 41,
      rxRate: on ? 1460000 : 0,
      txRate: on ? 120000 : 0,
      share: on ? 38 : 0,
      connections: on ? 9 : 0,
    }),
    makeLink({
      id: 'eth0',
      name: 'Ethernet',
      present: false,
      address: null,
      latencyMs: null,
      health: 'unknown',
    }),
  ];
}

export function homeStatus(on) {
  const links = homeLinks(on);
  return makeStatus({
    on,
    ipv6: on,
    rxRate: links.reduce((sum, link) => sum + link.rxRate, 0),
    txRate: links.reduce((sum, link) => sum + link.txRate, 0),
    connections: on ? 23 : 0,
    todayBytes: 1400000000,
    links,
    settings: { adaptive: true },
  });
}

export function sampleConnections() {
  return [
    { id: 41, proto: 'tcp', app: 'firefox', host: 'video.example.com', destination: '93.184.216.34:443', linkId: 'wlan0', linkName: 'Wi-Fi', rx: 48000000, tx: 900000, rxRate: 1850000, txRate: 41000, seconds: 95 },
    { id: 44, proto: 'tcp', app: 'firefox', host: 'cdn.example.net', destination: '151.101.1.57:443', linkId: 'usb0', linkName: 'Phone', rx: 21000000, tx: 300000, rxRate: 1200000, txRate: 22000, seconds: 61 },
    { id: 52, proto: 'tcp', app: 'steam', host: null, destination: '[2606:4700:4700::1111]:443', linkId: 'wlan0', linkName: 'Wi-Fi', rx: 3000000, tx: 40000, rxRate: 310000, txRate: 3000, seconds: 12 },
    { id: 57, proto: 'udp', app: null, host: null, destination: '1.1.1.1:53', linkId: 'usb0', linkName: 'Phone', rx: 900, tx: 300, rxRate: 0, txRate: 0, seconds: 2 },
    { id: 58, proto: 'tcp', app: null, host: 'updates.example.org', destination: '203.0.113.9:443', linkId: null, linkName: null, rx: 0, tx: 0, rxRate: 0, txRate: 0, seconds: 0 },
  ];
}

// A machine with `count` present links (docks, USB modems, phones), enough
// to make the main view taller than the window may be.
export function manyLinksStatus(count, on = true) {
  const kinds = ['ethernet', 'wifi', 'phone', 'cellular', 'other'];
  const links = Array.from({ length: count }, (_, i) =>
    makeLink({
      id: `net${i}`,
      name: `Network ${i + 1}`,
      kind: kinds[i % kinds.length],
      address: `10.0.${i}.2`,
      isDefault: i === 0,
      rxRate: on ? 100000 * (i + 1) : 0,
      share: on ? Math.floor(100 / count) : 0,
      connections: on ? i + 1 : 0,
    }),
  );
  return makeStatus({
    on,
    rxRate: links.reduce((sum, link) => sum + link.rxRate, 0),
    connections: on ? links.reduce((sum, link) => sum + link.connections, 0) : 0,
    todayBytes: 5400000000,
    links,
  });
}
