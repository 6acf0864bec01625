// The Connections view: its refresh follows the view and the on state.
import { describe, expect, test } from 'vitest';
import { homeStatus, sampleConnections } from '../../src/dev/statuses.js';
import { calls, emitStatus, freeze, openPage, release, reply, rootHeight } from './harness.js';
import { useBrowser } from './use-browser.js';

const env = useBrowser();

// Preact runs effects after the next frame: with the clock stopped, time must
// pass for a view's effects to start.
const FRAME = 20;

// Opens the view with the clock stopped; the first request, if any, is made.
async function openConnections(status) {
  const page = await openPage(env, status, { clock: true });
  await page.locator('.main-view').waitFor();
  await freeze(page);
  await page.getByRole('button', { name: 'Connections' }).click();
  await page.clock.runFor(FRAME);
  await page.locator('.connections-view').waitFor();
  return page;
}

const listed = (page) => calls(page, 'list_connections').then((list) => list.length);
const empty = (page) => page.locator('.empty-text').innerText();
const chip = (page) => page.locator('.sub-header .chip');

describe('refresh', () => {
  test('while off: the hint, no chip, no request', async () => {
    const page = await openConnections(homeStatus(false));
    expect(await empty(page)).toBe('Turn on QuillMarrow to see which network each connection uses.');
    expect(await chip(page).count()).toBe(0);
    await page.clock.runFor(3000);
    expect(await listed(page)).toBe(0);
  });

  test('turning on starts it at once and every 1000 ms; turning off empties the list and stops it', async () => {
    const page = await openConnections(homeStatus(false));
    await reply(page, 'list_connections', { hold: true });
    await emitStatus(page, homeStatus(true));
    await page.clock.runFor(FRAME);
    await expect.poll(() => listed(page)).toBe(1);
    // Before the first reply.
    expect(await chip(page).innerText()).toBe('0 open');
    expect(await empty(page)).toBe('No open connections right now.');

    await release(page, 'list_connections', { value: sampleConnections() });
    await expect.poll(() => chip(page).innerText()).toBe('5 open');
    // A new request every period, answered or not.
    await page.clock.runFor(1000 - 2 * FRAME);
    expect(await listed(page)).toBe(1);
    await page.clock.runFor(2 * FRAME);
    expect(await listed(page)).toBe(2);
    await page.clock.runFor(2000);
    expect(await listed(page)).toBe(4);

    await emitStatus(page, homeStatus(false));
    await expect.poll(() => empty(page)).toBe('Turn on QuillMarrow to see which network each connection uses.');
    expect(await page.getByRole('list').count()).toBe(0);
    // A reply to a request of the stopped refresh is dropped.
    await release(page, 'list_connections', { value: sampleConnections() });
    await page.clock.runFor(3000);
    expect(await listed(page)).toBe(4);
    expect(await page.getByRole('listitem').count()).toBe(0);
  });

  test('leaving the view stops it and discards the list; coming back asks at once', async () => {
    const page = await openConnections(homeStatus(true));
    await reply(page, 'list_connections', { value: sampleConnections() });
    await page.clock.runFor(1000);
    await expect.poll(() => page.getByRole('listitem').count()).toBe(5);
    const before = await listed(page);
    await page.getByRole('button', { name: 'Back' }).click();
    await page.clock.runFor(5000);
    expect(await listed(page)).toBe(before);

    await reply(page, 'list_connections', { hold: true });
    await page.getByRole('button', { name: 'Connections' }).click();
    await page.clock.runFor(FRAME);
    await expect.poll(() => listed(page)).toBe(before + 1);
    expect(await chip(page).innerText()).toBe('0 open');
  });

  test('a failed request changes nothing on screen', async () => {
    const page = await openConnections(homeStatus(true));
    await reply(page, 'list_connections', { value: sampleConnections().slice(0, 2) });
    await page.clock.runFor(1000);
    await expect.poll(() => page.getByRole('listitem').count()).toBe(2);
    await reply(page, 'list_connections', { error: 'state not managed' });
    await page.clock.runFor(3000);
    expect(await page.getByRole('listitem').count()).toBe(2);
    expect(page.errors).toEqual([]);
  });
});

describe('rows', () => {
  test('show app, host or destination, rate and link, with substitutes for what is missing', async () => {
    const page = await openConnections(homeStatus(true));
    await reply(page, 'list_connections', { value: sampleConnections() });
    await page.clock.runFor(1000);
    await expect.poll(() => page.getByRole('listitem').count()).toBe(5);
    const rows = await page.getByRole('listitem').evaluateAll((items) =>
      items.map((item) => {
        const [app, where] = item.querySelectorAll('.connection-left > div');
        return {
          app: app.textContent,
          where: where.textContent,
          tooltip: where.title,
          rate: item.querySelector('.connection-rate').textContent,
          link: item.querySelector('.connection-link').textContent,
          dot: getComputedStyle(item.querySelector('.connection-link .dot')).backgroundColor,
        };
      }),
    );
    expect(rows).toEqual([
      { app: 'firefox', where: 'video.example.com', tooltip: '93.184.216.34:443', rate: '1.9 MB/s', link: 'Wi-Fi', dot: 'rgb(76, 194, 255)' },
      { app: 'firefox', where: 'cdn.example.net', tooltip: '151.101.1.57:443', rate: '1.2 MB/s', link: 'Phone', dot: 'rgb(255, 180, 84)' },
      { app: 'steam', where: '[2606:4700:4700::1111]:443', tooltip: '[2606:4700:4700::1111]:443', rate: '313 KB/s', link: 'Wi-Fi', dot: 'rgb(76, 194, 255)' },
      { app: 'UDP', where: '1.1.1.1:53', tooltip: '1.1.1.1:53', rate: '—', link: 'Phone', dot: 'rgb(255, 180, 84)' },
      { app: 'Unknown app', where: 'updates.example.org', tooltip: '203.0.113.9:443', rate: '—', link: '—', dot: 'rgb(142, 142, 142)' },
    ]);
  });

  test('forty flows scroll inside a 440 px list and the window fits the view', async () => {
    const page = await openConnections(homeStatus(true));
    const many = Array.from({ length: 40 }, (_, i) => ({ ...sampleConnections()[0], id: i, rxRate: 1000 * (40 - i) }));
    await reply(page, 'list_connections', { value: many });
    await page.clock.runFor(1000);
    await expect.poll(() => chip(page).innerText()).toBe('40 open');
    const list = await page.getByRole('list').evaluate((el) => ({
      height: el.getBoundingClientRect().height,
      scrolls: el.scrollHeight > el.clientHeight,
    }));
    expect(list).toEqual({ height: 440, scrolls: true });
    await page.clock.runFor(50);
    await expect.poll(async () => (await calls(page, 'fit_popup')).at(-1).args.height).toBe(await rootHeight(page));
  });
});
