import { describe, expect, test } from 'vitest';
import { colorOf, kindColor, linkColors } from '../../src/colors.js';

const link = (id, name, kind) => ({ id, name, kind });
const colours = (links) => Object.fromEntries(linkColors(links));

describe('kind colours', () => {
  test.each([
    ['wifi', 'var(--net-wifi)'],
    ['phone', 'var(--net-phone)'],
    ['cellular', 'var(--net-phone)'],
    ['ethernet', 'var(--net-eth)'],
    ['other', 'var(--text-3)'],
    ['satellite', 'var(--text-3)'],
  ])('%s is %s', (kind, colour) => expect(kindColor(kind)).toBe(colour));
});

describe('link colours', () => {
  test.each([
    {
      name: 'digit runs compare by value: Wi-Fi 2 before Wi-Fi 10',
      links: [link('wlan1', 'Wi-Fi 10', 'wifi'), link('wlan0', 'Wi-Fi 2', 'wifi')],
      want: { wlan0: 'var(--net-wifi)', wlan1: 'var(--net-alt-1)' },
    },
    {
      name: 'eth2 before eth10',
      links: [link('a', 'eth10', 'ethernet'), link('b', 'eth2', 'ethernet')],
      want: { b: 'var(--net-eth)', a: 'var(--net-alt-1)' },
    },
    {
      name: 'all other kinds share one base colour: the second one is already an extra',
      links: [
        link('eth0', 'Ethernet', 'ethernet'),
        link('wlan0', 'Wi-Fi', 'wifi'),
        link('tun9', 'VPN', 'other'),
        link('br0', 'Bridge', 'other'),
      ],
      want: {
        eth0: 'var(--net-eth)',
        wlan0: 'var(--net-wifi)',
        br0: 'var(--text-3)',
        tun9: 'var(--net-alt-1)',
      },
    },
    {
      name: 'equal names are ordered by id',
      links: [link('wlan1', 'Wi-Fi', 'wifi'), link('wlan0', 'Wi-Fi', 'wifi')],
      want: { wlan0: 'var(--net-wifi)', wlan1: 'var(--net-alt-1)' },
    },
    {
      name: 'phone and cellular share a colour; extras cycle through four',
      links: [
        link('p1', 'A', 'phone'),
        link('p2', 'B', 'cellular'),
        link('p3', 'C', 'phone'),
        link('p4', 'D', 'phone'),
        link('p5', 'E', 'phone'),
        link('p6', 'F', 'phone'),
      ],
      want: {
        p1: 'var(--net-phone)',
        p2: 'var(--net-alt-1)',
        p3: 'var(--net-alt-2)',
        p4: 'var(--net-alt-3)',
        p5: 'var(--net-alt-4)',
        p6: 'var(--net-alt-1)',
      },
    },
  ])('$name', ({ links, want }) => {
    expect(colours(links)).toEqual(want);
  });

  test('the given list is left in its order', () => {
    const links = [link('b', 'Z', 'wifi'), link('a', 'A', 'wifi')];
    linkColors(links);
    expect(links.map((l) => l.id)).toEqual(['b', 'a']);
  });

  test('an id not in the map, or no id, is muted', () => {
    const map = linkColors([link('wlan0', 'Wi-Fi', 'wifi')]);
    expect(colorOf(map, 'wlan0')).toBe('var(--net-wifi)');
    expect(colorOf(map, 'eth7')).toBe('var(--text-3)');
    expect(colorOf(map, null)).toBe('var(--text-3)');
  });
});
