// The Connections view: its refresh follows the view and the on state.
import { describe, expect, test } from 'vitest';
import { homeStatus, sampleConnections } from '../../src/dev/statuses.js';
import { calls, emitStatus, freeze, openPage, release, reply, rootHeight, setHidden } from './harness.js';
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

  test('turning on asks at once, then 1000 ms after each reply; turning off empties the list and stops it', async () => {
    const page = await openConnections(homeStatus(false));
    await reply(page, 'list_connections', { hold: true });
    await emitStatus(page, homeStatus(true));
    await page.clock.runFor(FRAME);
    await expect.poll(() => listed(page)).toBe(1);
    // Before the first reply.
    expect(await chip(page).innerText()).toBe('0 open');
    expect(await empty(page)).toBe('No open connections right now.');

    // A slow listing: nothing more is asked while it is under way.
    await page.clock.runFor(5000);
    expect(await listed(page)).toBe(1);
    await release(page, 'list_connections', { value: sampleConnections() });
    await expect.poll(() => chip(page).innerText()).toBe('5 open');
    await page.clock.runFor(1000 - 2 * FRAME);
    expect(await listed(page)).toBe(1);
    await page.clock.runFor(2 * FRAME);
    expect(await listed(page)).toBe(2);
    await page.clock.runFor(3000);
    expect(await listed(page)).toBe(2);
    await release(page, 'list_connections', { value: sampleConnections().slice(0, 3) });
    await expect.poll(() => chip(page).innerText()).toBe('3 open');
    await page.clock.runFor(1000);
    expect(await listed(page)).toBe(3);

    await emitStatus(page, homeStatus(false));
    await expect.poll(() => empty(page)).toBe('Turn on QuillMarrow to see which network each connection uses.');
    expect(await page.getByRole('list').count()).toBe(0);
    // A reply to a request of the stopped refresh is dropped.
    await release(page, 'list_connections', { value: sampleConnections() });
    await page.clock.runFor(3000);
    expect(await listed(page)).toBe(3);
    expect(await page.getByRole('listitem').count()).toBe(0);
  });

  test('a failed request is tried again a period later', async () => {
    const page = await openConnections(homeStatus(true));
    await reply(page, 'list_connections', { error: 'state not managed' });
    await page.clock.runFor(2500);
    expect(await listed(page)).toBe(3);
  });

  test('while the popup is hidden nothing is asked; shown again, it asks at once and goes on', async () => {
    const page = await openConnections(homeStatus(true));
    await reply(page, 'list_connections', { value: sampleConnections() });
    await page.clock.runFor(1000);
    await expect.poll(() => page.getByRole('listitem').count()).toBe(5);
    await setHidden(page, true);
    await page.clock.runFor(FRAME);
    const before = await listed(page);
    await page.clock.runFor(10_000);
    expect(await listed(page)).toBe(before);
    // What was listed stays.
    expect(await page.getByRole('listitem').count()).toBe(5);

    await setHidden(page, false);
    await page.clock.runFor(FRAME);
    await expect.poll(() => listed(page)).toBe(before + 1);
    await page.clock.runFor(1000);
    expect(await listed(page)).toBe(before + 2);
  });

  test('hidden and shown again during a slow listing: still one request at a time', async () => {
    const page = await openConnections(homeStatus(true));
    await expect.poll(() => listed(page)).toBe(1);
    await reply(page, 'list_connections', { hold: true });
    await page.clock.runFor(1000);
    await expect.poll(() => listed(page)).toBe(2);
    await setHidden(page, true);
    await page.clock.runFor(FRAME);
    await setHidden(page, false);
    await page.clock.runFor(3000);
    expect(await listed(page)).toBe(2);
    await reply(page, 'list_connections', { value: sampleConnections() });
    await release(page, 'list_connections', { value: [] });
    // The answer to the request made before hiding is dropped and a fresh
    // listing is asked for at once.
    await expect.poll(() => listed(page)).toBe(3);
    await expect.poll(() => chip(page).innerText()).toBe('5 open');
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

  test('fifteen thousand flows: only the rows in view are in the page, and the list scrolls to the last', async () => {
    const page = await openConnections(homeStatus(true));
    const base = sampleConnections()[0];
    const many = Array.from({ length: 15000 }, (_, i) => ({ ...base, id: i, app: `app ${i}` }));
    await reply(page, 'list_connections', { value: many });
    await page.clock.runFor(1000);
    await expect.poll(() => chip(page).innerText()).toBe('15,000 open');
    const rows = page.getByRole('listitem');
    expect(await rows.count()).toBeLessThan(40);
    expect(await rows.first().getAttribute('aria-setsize')).toBe('15000');
    const list = page.getByRole('list');
    expect(await list.evaluate((el) => el.getBoundingClientRect().height)).toBe(440);

    // Scrolled a little: the rows follow.
    await list.evaluate((el) => {
      el.scrollTop = 5000;
    });
    await expect.poll(() => rows.first().getAttribute('aria-posinset').then(Number)).toBeGreaterThan(50);
    expect(await rows.count()).toBeLessThan(40);

    await list.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    const last = page.locator('.connection-row[data-id="14999"]');
    await expect.poll(() => last.count()).toBe(1);
    expect(await rows.count()).toBeLessThan(40);
    const place = await last.evaluate((row) => {
      const box = row.getBoundingClientRect();
      const frame = row.parentElement.getBoundingClientRect();
      return {
        inside: box.top >= frame.top && box.bottom <= frame.bottom,
        app: row.querySelector('.connection-app').textContent,
        position: row.getAttribute('aria-posinset'),
      };
    });
    expect(place).toEqual({ inside: true, app: 'app 14999', position: '15000' });

    // Rows keep their order and height across the windowing's edges.
    const pitches = await rows.evaluateAll((items) =>
      items.slice(1).map((item, i) => item.getBoundingClientRect().top - items[i].getBoundingClientRect().top),
    );
    expect(new Set(pitches)).toEqual(new Set([48]));

    // A list that shrinks pulls the view back to rows that exist.
    await reply(page, 'list_connections', { value: many.slice(0, 20) });
    await page.clock.runFor(1000);
    await expect.poll(() => chip(page).innerText()).toBe('20 open');
    await expect.poll(() => page.locator('.connection-row[data-id="19"]').count()).toBe(1);
    expect(page.errors).toEqual([]);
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
