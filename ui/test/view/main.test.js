// The main view and the throughput ring, driven through the stand-in bridge.
import { describe, expect, test } from 'vitest';
import { homeStatus, makeLink, makeStatus } from '../../src/dev/statuses.js';
import { CIRCUMFERENCE } from '../../src/ring.js';
import { calls, emitStatus, freeze, openPage, release, reply, waitForCalls } from './harness.js';
import { useBrowser } from './use-browser.js';

const env = useBrowser();

async function openMain(status, options) {
  const page = await openPage(env, status, options);
  await page.locator('.main-view').waitFor();
  return page;
}

const text = (page, selector) => page.locator(selector).innerText();
const master = (page) => page.getByRole('switch', { name: 'QuillMarrow', exact: true });
const turnOn = (page) => page.getByRole('button', { name: 'Turn on' });
const rowTexts = (page, id) =>
  page.locator(`.network-row[data-link="${id}"]`).evaluate((row) => ({
    name: row.querySelector('.network-name').textContent,
    subtitle: row.querySelector('.network-subtitle').textContent,
    value: row.querySelector('.network-value').textContent,
    caption: row.querySelector('.network-caption').textContent,
    bar: row.querySelector('.share-fill')?.style.width ?? null,
    opacity: getComputedStyle(row).opacity,
  }));

describe('while off', () => {
  test('shows the off card, the rows and the footer', async () => {
    const page = await openMain(homeStatus(false));
    expect(await text(page, '.status-line')).toBe('Off · Linux is using Wi-Fi only');
    expect(await text(page, '.off-title')).toBe('Add your networks together');
    expect(await text(page, '.off-text')).toBe(
      'Each new connection goes out on whichever network has the most room. Apps that open many connections, like browsers, Steam and torrents, get the combined speed.',
    );
    expect(await page.locator('.off-hint').count()).toBe(0);
    expect(await rowTexts(page, 'wlan0')).toEqual({
      name: 'Wi-Fi', subtitle: '192.168.1.34 · 18 ms', value: '18 ms', caption: 'Default route', bar: null, opacity: '1',
    });
    expect(await rowTexts(page, 'usb0')).toMatchObject({ value: '41 ms', caption: 'Ready' });
    expect(await rowTexts(page, 'eth0')).toEqual({
      name: 'Ethernet', subtitle: 'Cable unplugged', value: '—', caption: 'Not available', bar: null, opacity: '0.55',
    });
    const unplugged = page.getByRole('switch', { name: 'Use Ethernet' });
    expect(await unplugged.getAttribute('aria-checked')).toBe('false');
    expect(await unplugged.isDisabled()).toBe(true);
    expect(await page.locator('.network-name').first().getAttribute('title')).toBe('Intel Wi-Fi 6 AX201');
    expect(await text(page, '.footer-text')).toBe('2 networks ready');
    expect(await page.locator('.ring').count()).toBe(0);
  });

  test.each([
    [false, false, 'The AppImage needs to run with sudo. Install the .deb to turn on without it.'],
    [false, true, 'Linux will ask for your password once, to give QuillMarrow network access.'],
  ])('without capabilities (canElevate %s/%s) the card says how to get them', async (elevated, canElevate, hint) => {
    const page = await openMain(makeStatus({ elevated, canElevate }));
    expect(await text(page, '.off-hint')).toBe(hint);
    expect(await text(page, '.footer-text')).toBe('0 networks ready');
    expect(await text(page, '.empty-text')).toBe('No networks found.');
  });

  test('with unavailable networks hidden and none present, the list says so', async () => {
    const links = [makeLink({ present: false })];
    const page = await openMain(makeStatus({ links, settings: { hideUnavailable: true } }));
    expect(await text(page, '.empty-text')).toBe('No networks are connected.');
    expect(await page.locator('.network-row').count()).toBe(0);
  });
});

describe('switching the system', () => {
  test.each([
    ['master switch', (page) => master(page).click()],
    ['Turn on button', (page) => turnOn(page).click()],
  ])('the %s turns on; both controls wait for the reply', async (_, click) => {
    const page = await openMain(homeStatus(false));
    await reply(page, 'set_enabled', { hold: true });
    await click(page);
    expect((await waitForCalls(page, 'set_enabled')).map((call) => call.args)).toEqual([{ enabled: true }]);
    await expect.poll(() => text(page, '.status-line')).toBe('Turning on…');
    expect(await master(page).isDisabled()).toBe(true);
    expect(await turnOn(page).isDisabled()).toBe(true);
    // The switch shows the status, not the request.
    expect(await master(page).getAttribute('aria-checked')).toBe('false');

    await release(page, 'set_enabled', { value: homeStatus(true) });
    await expect.poll(() => text(page, '.status-line')).toBe('Combining 2 networks');
    expect(await master(page).getAttribute('aria-checked')).toBe('true');
    expect(await master(page).isDisabled()).toBe(false);
  });

  test('turning off shows Turning off… and a failure lands in the notice, status unchanged', async () => {
    const page = await openMain(homeStatus(true));
    await reply(page, 'set_enabled', { hold: true });
    await master(page).click();
    await expect.poll(() => text(page, '.status-line')).toBe('Turning off…');
    await release(page, 'set_enabled', { error: 'the engine took too long to stop' });
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('The engine took too long to stop');
    expect(await text(page, '.status-line')).toBe('Combining 2 networks');
    expect(await master(page).isDisabled()).toBe(false);
    expect((await calls(page, 'set_enabled')).map((call) => call.args)).toEqual([{ enabled: false }]);

    // The next request clears the view's failure first.
    await reply(page, 'set_enabled', { hold: true });
    await master(page).click();
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
  });

  test('busy elsewhere (the tray) disables both controls', async () => {
    const page = await openMain(homeStatus(false));
    await emitStatus(page, { ...homeStatus(false), busy: true });
    await expect.poll(() => text(page, '.status-line')).toBe('Turning on…');
    expect(await master(page).isDisabled()).toBe(true);
    expect(await turnOn(page).isDisabled()).toBe(true);
  });

  test("the status's error shows capitalised, with a warning dot, until a status without it", async () => {
    const page = await openMain({ ...homeStatus(false), error: "Couldn't turn on: no network is available" });
    expect(await page.getByRole('alert').innerText()).toBe("Couldn't turn on: no network is available");
    const dot = () => page.locator('.status-line .dot').evaluate((el) => getComputedStyle(el).backgroundColor);
    expect(await dot()).toBe('rgb(252, 225, 0)');
    await emitStatus(page, { ...homeStatus(true), error: 'no network eth1' });
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('No network eth1');
    await emitStatus(page, homeStatus(true));
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    expect(await dot()).toBe('rgb(108, 203, 95)');
  });
});

describe('network rows', () => {
  test('a link switch sends its id and the opposite state and flips only with the reply', async () => {
    const page = await openMain(homeStatus(true));
    await reply(page, 'set_link_enabled', { hold: true });
    const wifi = page.getByRole('switch', { name: 'Use Wi-Fi' });
    await wifi.click();
    expect((await waitForCalls(page, 'set_link_enabled')).map((call) => call.args)).toEqual([
      { id: 'wlan0', enabled: false },
    ]);
    expect(await wifi.getAttribute('aria-checked')).toBe('true');
    expect(await wifi.isDisabled()).toBe(false);

    const off = homeStatus(true);
    off.links[0] = { ...off.links[0], enabled: false };
    await release(page, 'set_link_enabled', { value: off });
    await expect.poll(() => wifi.getAttribute('aria-checked')).toBe('false');
    expect(await rowTexts(page, 'wlan0')).toMatchObject({ value: '—', caption: 'Not used', bar: null });
    expect(await text(page, '.status-line')).toBe('On · using 1 network');
  });

  test('a failed link switch shows its text', async () => {
    const page = await openMain(homeStatus(true));
    await reply(page, 'set_link_enabled', { error: 'no network usb0' });
    await page.getByRole('switch', { name: 'Use Phone' }).click();
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('No network usb0');
  });

  test('used rows show rate, share, connections and a share bar; the footer counts', async () => {
    const page = await openMain(homeStatus(true));
    expect(await rowTexts(page, 'wlan0')).toEqual({
      name: 'Wi-Fi', subtitle: '192.168.1.34 · 18 ms', value: '2.4 MB/s', caption: '62% · 14 conn', bar: '62%', opacity: '1',
    });
    expect(await rowTexts(page, 'usb0')).toMatchObject({ value: '1.5 MB/s', caption: '38% · 9 conn', bar: '38%' });
    expect(await text(page, '.footer-text')).toBe('23 connections · 1.4 GB today');
    await emitStatus(page, { ...homeStatus(true), connections: 1 });
    await expect.poll(() => text(page, '.footer-text')).toBe('1 connection · 1.4 GB today');
  });

  test('counts and latencies of a thousand or more are written with digit grouping', async () => {
    const busy = homeStatus(true);
    busy.links[0] = { ...busy.links[0], connections: 15000, latencyMs: 1250 };
    const page = await openMain(busy);
    expect(await rowTexts(page, 'wlan0')).toMatchObject({ subtitle: '192.168.1.34 · 1,250 ms', caption: '62% · 15,000 conn' });
    const off = homeStatus(false);
    off.links[1] = { ...off.links[1], latencyMs: 2048 };
    await emitStatus(page, off);
    await expect.poll(() => rowTexts(page, 'usb0')).toMatchObject({ subtitle: '10.42.0.17 · 2,048 ms', value: '2,048 ms' });
  });

  test('navigation: the Adaptive chip and the footer buttons', async () => {
    const page = await openMain(homeStatus(false));
    await page.getByRole('button', { name: 'Adaptive' }).click();
    expect(await text(page, '.sub-header-title')).toBe('Settings');
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Connections' }).click();
    expect(await text(page, '.sub-header-title')).toBe('Connections');
    await page.getByRole('button', { name: 'Back' }).click();
    await emitStatus(page, { ...homeStatus(false), settings: { ...homeStatus(false).settings, adaptive: false } });
    await expect.poll(() => page.getByRole('button', { name: 'Adaptive' }).count()).toBe(0);
  });
});

describe('throughput ring', () => {
  const arcs = (page) =>
    page.locator('.ring-arc').evaluateAll((circles) =>
      circles.map((circle) => {
        const [length, gap] = circle.style.strokeDasharray.split(/[ ,]+/).map(parseFloat);
        return { link: circle.dataset.link, length, gap, offset: parseFloat(circle.style.strokeDashoffset) };
      }),
    );
  const ringStatus = (shares) =>
    makeStatus({
      on: true,
      links: shares.map((share, i) =>
        makeLink({ id: `l${i}`, name: `Link ${i}`, kind: 'wifi', share, rxRate: share * 1000 }),
      ),
      rxRate: shares.reduce((sum, share) => sum + share * 1000, 0),
      txRate: 2500,
    });

  test('70/30: two arcs from the top with a 4 px gap after each', async () => {
    const page = await openMain(ringStatus([70, 30]));
    const drawn = await arcs(page);
    expect(drawn.map((arc) => arc.link)).toEqual(['l0', 'l1']);
    expect(drawn[0].length).toBeCloseTo(234.54, 1);
    expect(drawn[0].offset).toBeCloseTo(0, 5);
    expect(drawn[1].length).toBeCloseTo(100.52, 1);
    expect(drawn[1].offset).toBeCloseTo(-238.54, 1);
    drawn.forEach((arc) => expect(arc.gap).toBeCloseTo(CIRCUMFERENCE, 1));
    expect(await page.locator('.ring svg g').getAttribute('transform')).toBe('rotate(-90 60 60)');
    expect(await page.locator('.legend').innerText()).toBe('Link 0\n70.0 KB/s\n70%\nLink 1\n30.0 KB/s\n30%\n2.5 KB/s upload');
  });

  test('one link at 100 closes the circle; all shares 0 leave only the track', async () => {
    const page = await openMain(ringStatus([100]));
    const [whole] = await arcs(page);
    expect(whole.length).toBeCloseTo(CIRCUMFERENCE, 1);

    await emitStatus(page, { ...ringStatus([0, 0]), rxRate: 0 });
    await expect.poll(async () => (await arcs(page)).map((arc) => arc.length)).toEqual([0, 0]);
    expect(await page.locator('.ring-track').count()).toBe(1);
    expect(await page.locator('.legend').innerText()).toContain('0 B/s\n0%');
  });

  test('only present, enabled links are in the ring and the legend', async () => {
    const page = await openMain(homeStatus(true));
    expect((await arcs(page)).map((arc) => arc.link)).toEqual(['wlan0', 'usb0']);
    expect(await page.locator('.legend-entry').count()).toBe(2);
  });

  test('the centre glides to a new rate: rising, fast first, done after 400 ms', async () => {
    const page = await openMain(ringStatus([100]), { clock: true });
    await freeze(page);
    await page.clock.runFor(50);
    const centre = () => page.locator('.ring-centre').innerText();
    await expect.poll(centre).toBe('100\nKB/s');
    await emitStatus(page, { ...ringStatus([100]), rxRate: 10_100_000 });
    const seen = [];
    for (let i = 0; i < 5; i++) {
      await page.clock.runFor(80);
      seen.push(await centre());
    }
    const values = seen.map((shown) => {
      const [value, unit] = shown.split('\n');
      return parseFloat(value) * (unit === 'MB/s' ? 1e6 : 1e3);
    });
    values.slice(1).forEach((value, i) => expect(value).toBeGreaterThanOrEqual(values[i]));
    expect(values[0]).toBeGreaterThan(2e6);
    expect(values[0]).toBeLessThan(10.1e6);
    expect(seen.at(-1)).toBe('10.1\nMB/s');
    expect(page.errors).toEqual([]);
  });
});
