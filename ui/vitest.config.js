import { defineConfig } from 'vitest/config';

// Unit tests: the page's pure logic, in Node.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    include: ['test/unit/**/*.test.js'],
    environment: 'node',
  },
});
