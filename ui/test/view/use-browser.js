import { afterAll, afterEach, beforeAll } from 'vitest';
import { launchBrowser, serveBuild } from './harness.js';

// For a test file: the build served and a browser launched before its tests,
// each test's pages closed after it, both stopped at the end.
export function useBrowser() {
  const env = {};
  beforeAll(async () => {
    env.server = await serveBuild();
    env.browser = await launchBrowser();
  });
  afterEach(() => env.browser.closePages());
  afterAll(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}
