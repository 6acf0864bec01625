import { defineConfig } from 'vitest/config';

// View tests: the built page in headless Chromium. `npm run test:view`
// builds first.
export default defineConfig({
  test: {
    include: ['test/view/**/*.test.js'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 60000,
    maxWorkers: 2,
    // Room for a slow or busy machine; a passing wait ends at once.
    expect: { poll: { timeout: 5000 } },
  },
});
