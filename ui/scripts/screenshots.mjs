// Renders the built popup in its main states to PNG files at the window's
// width (360 px), each at the height the page asks the window for.
// Usage: npm run screenshots [-- OUT_DIR]   (default: screenshots/)
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { homeStatus, manyLinksStatus, sampleConnections } from '../src/dev/statuses.js';
import { WIDTH, calls, launchBrowser, openPage, reply, serveBuild } from '../test/view/harness.js';

const outDir = resolve(process.argv[2] ?? 'screenshots');
mkdirSync(outDir, { recursive: true });

const STATES = [
  { name: 'off', status: homeStatus(false) },
  { name: 'on', status: homeStatus(true) },
  { name: 'settings', status: homeStatus(true), open: 'Settings' },
  { name: 'connections', status: homeStatus(true), open: 'Connections' },
  { name: 'many-networks', status: manyLinksStatus(10) },
  { name: 'many-networks-settings', status: manyLinksStatus(10), open: 'Settings' },
];

const server = await serveBuild();
const browser = await launchBrowser();
try {
  for (const state of STATES) {
    const page = await openPage({ browser, server }, state.status);
    await reply(page, 'list_connections', { value: sampleConnections() });
    await page.locator('.main-view').waitFor();
    if (state.open) await page.getByRole('button', { name: state.open, exact: true }).click();
    // Let the ring's glide and transitions settle and the last height report land.
    await page.waitForTimeout(700);
    const fits = await calls(page, 'fit_popup');
    const height = Math.min(900, Math.max(100, fits.at(-1).args.height));
    await page.setViewportSize({ width: WIDTH, height });
    const file = resolve(outDir, `${state.name}.png`);
    await page.screenshot({ path: file, omitBackground: true });
    console.log(`${file} (${WIDTH} x ${height})`);
    if (page.errors.length) throw page.errors[0];
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
