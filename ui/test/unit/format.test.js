import { describe, expect, test } from 'vitest';
import { errorText, formatBytes, formatCount, formatLatency, formatRate } from '../../src/format.js';

describe('byte sizes and rates', () => {
  test.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [1500, '1.5 KB'],
    [123456, '123 KB'],
    // Rounding would give 1000 KB: it carries into the next unit instead.
    [999960, '1.0 MB'],
    [999_960_000_000, '1.0 TB'],
    [12345678, '12.3 MB'],
    [99_949, '99.9 KB'],
    [1e15, '1000 TB'],
    [2.5e18, '2500000 TB'],
    [-1, '0 B'],
    [-123456, '0 B'],
    [Number.NaN, '0 B'],
  ])('%d bytes read %s, and per second the same with /s', (count, text) => {
    expect(formatBytes(count)).toBe(text);
    expect(formatRate(count)).toBe(`${text}/s`);
  });
});

describe('counts', () => {
  test.each([
    [1, 'network', undefined, '1 network'],
    [0, 'network', undefined, '0 networks'],
    [2, 'network', undefined, '2 networks'],
    [1234, 'connection', undefined, '1,234 connections'],
    [1234567, 'connection', undefined, '1,234,567 connections'],
    [3, 'process', 'processes', '3 processes'],
    [1, 'process', 'processes', '1 process'],
  ])('%d %s reads %s', (n, noun, plural, text) => {
    expect(formatCount(n, noun, plural)).toBe(text);
  });

  test.each([
    [23, '23 ms'],
    [0, '0 ms'],
    [999.6, '1,000 ms'],
    [1234, '1,234 ms'],
    [12345.2, '12,345 ms'],
  ])('a latency of %d reads %s: whole milliseconds, grouped', (ms, text) => {
    expect(formatLatency(ms)).toBe(text);
  });
});

describe('failure texts', () => {
  test.each([
    ['no network eth1', 'No network eth1'],
    ['', ''],
    ["Couldn't turn on: the adapter is gone", "Couldn't turn on: the adapter is gone"],
    [new Error('1.1.1 is not an IP address'), '1.1.1 is not an IP address'],
    [new Error('invalid args `id` for command `set_link_enabled`: x'), 'Invalid args `id` for command `set_link_enabled`: x'],
    [42, '42'],
    [null, 'Null'],
    ['élan lost', 'Élan lost'],
  ])('%s is shown as %s', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
