import { expect, test } from 'vitest';
import { splitDnsList } from '../../src/dns.js';

test.each([
  ['1.1.1.1 8.8.8.8,,9.9.9.9', ['1.1.1.1', '8.8.8.8', '9.9.9.9']],
  ['1.1.1.1, 8.8.8.8', ['1.1.1.1', '8.8.8.8']],
  ['  2606:4700:4700::1111\t,\n1.0.0.1  ', ['2606:4700:4700::1111', '1.0.0.1']],
  ['', []],
  [' , ,, ', []],
  // Entries go out as typed; the native side says what is wrong with them.
  ['not-an-address', ['not-an-address']],
])('%j splits into %j', (text, entries) => {
  expect(splitDnsList(text)).toEqual(entries);
});
