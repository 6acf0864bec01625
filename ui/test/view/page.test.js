// Page start, status keeping, height fitting and Escape.
import { readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, test } from 'vitest';
import { homeStatus, makeStatus, manyLinksStatus, sampleConnections } from '../../src/dev/statuses.js';
import {
  DIST,
  WIDTH,
  calls,
  emitStatus,
  listenerCount,
  openPage,
  release,
  reply,
  rootHeight,
  waitForCalls,
} from './harness.js';
import { useBrowser } from './use-browser.js';

const env = useBrowser();

const statusText = (page) => page.locator('.status-line').innerText();

describe('the built page', () => {
  test('is index.html, one script, one stylesheet and the logo', () => {
    const files = readdirSync(DIST, { recursive: true, withFileTypes: true })
      .filter((entry) => entry.isFile())
      .map((entry) => relative(DIST, join(entry.parentPath, entry.name)))
      .sort();
    const kinds = files.map((file) =>
      file
        .replace(/^assets\/index-[\w-]+\.(js|css)$/, 'assets/index.$1')
        .replace(/^assets\/northpine-crafts-[\w-]+\.png$/, 'assets/logo.png'),
    );
    expect(kinds.sort()).toEqual(['assets/index.css', 'assets/index.js', 'assets/logo.png', 'index.html']);
  });

  test('loads its logo and applies its stylesheet: transparent document, translucent root', async () => {
    const page = await openPage(env, homeStatus(false));
    await page.locator('.main-view').waitFor();
    await page.waitForFunction(() => document.querySelector('.mark img').complete);
    const looks = await page.evaluate(() => {
      const logo = document.querySelector('.mark img');
      const icon = document.querySelector('link[rel="icon"]');
      return {
        logo: [logo.naturalWidth, logo.naturalHeight, logo.getAttribute('alt')],
        sameFile: new URL(icon.href).pathname === new URL(logo.src).pathname,
        title: document.title,
        lang: document.documentElement.lang,
        body: getComputedStyle(document.body).backgroundColor,
        overflow: getComputedStyle(document.body).overflow,
        root: getComputedStyle(document.querySelector('.popup')).backgroundColor,
        footer: getComputedStyle(document.querySelector('.main-footer')).backgroundColor,
        select: getComputedStyle(document.body).userSelect,
        scheme: getComputedStyle(document.documentElement).colorScheme,
      };
    });
    expect(looks).toEqual({
      logo: [64, 64, ''],
      sameFile: true,
      title: 'QuillMarrow',
      lang: 'en',
      body: 'rgba(0, 0, 0, 0)',
      overflow: 'hidden',
      root: 'rgba(43, 43, 43, 0.9)',
      footer: 'rgba(32, 32, 32, 0.9)',
      select: 'none',
      scheme: 'dark',
    });
  });
});

describe('start', () => {
  test('shows Loading… until a status arrives, from the reply or from an event', async () => {
    const page = await openPage(env, null);
    await expect.poll(() => page.locator('.popup').innerText()).toBe('Loading…');
    await waitForCalls(page, 'get_status');
    await expect.poll(() => listenerCount(page)).toBe(1);

    // The first get_status fails: Loading… stays until the first event.
    await release(page, 'get_status', { error: 'state not managed' });
    await page.waitForTimeout(50);
    expect(await page.locator('.popup').innerText()).toBe('Loading…');

    await emitStatus(page, homeStatus(false));
    await expect.poll(() => statusText(page)).toBe('Off · Linux is using Wi-Fi only');
    expect(page.errors).toEqual([]);
  });

  test('every focus of the window asks again; the newest status wins whatever its source', async () => {
    const page = await openPage(env, homeStatus(false));
    await expect.poll(() => statusText(page)).toBe('Off · Linux is using Wi-Fi only');
    expect(await calls(page, 'get_status')).toHaveLength(1);

    await reply(page, 'get_status', { value: homeStatus(true) });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => statusText(page)).toBe('Combining 2 networks');
    expect(await calls(page, 'get_status')).toHaveLength(2);

    await emitStatus(page, makeStatus({ on: false }));
    await expect.poll(() => statusText(page)).toBe('Off');
  });
});

describe('height fitting', () => {
  test('reports the Loading… height first, then every new rounded height once', async () => {
    const page = await openPage(env, null);
    const loading = await waitForCalls(page, 'fit_popup');
    expect(loading).toHaveLength(1);
    expect(loading[0].args).toEqual({ height: await rootHeight(page) });

    await release(page, 'get_status', { value: homeStatus(false) });
    const fits = await waitForCalls(page, 'fit_popup', 2);
    const mainHeight = await rootHeight(page);
    expect(fits[1].args).toEqual({ height: mainHeight });
    expect(mainHeight).toBeGreaterThan(loading[0].args.height);

    // Two changes that round up to the same whole pixel send one report.
    await page.evaluate(() => {
      const filler = document.createElement('div');
      filler.id = 'filler';
      filler.style.height = '10.2px';
      document.querySelector('.popup').append(filler);
    });
    await waitForCalls(page, 'fit_popup', 3);
    await page.evaluate(() => {
      document.getElementById('filler').style.height = '10.6px';
    });
    await page.waitForTimeout(100);
    const after = await calls(page, 'fit_popup');
    expect(after.map((call) => call.args.height)).toEqual([loading[0].args.height, mainHeight, mainHeight + 11]);
  });

  test('the Settings view keeps the main view height; Connections fits its content', async () => {
    const page = await openPage(env, homeStatus(true));
    await expect.poll(() => statusText(page)).toBe('Combining 2 networks');
    const mainHeight = await rootHeight(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await expect.poll(() => rootHeight(page)).toBe(mainHeight);
    // The settings body is taller than that and scrolls inside.
    const body = await page.locator('.settings-body').evaluate((el) => [el.scrollHeight, el.clientHeight]);
    expect(body[0]).toBeGreaterThan(body[1]);

    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Connections' }).click();
    await expect.poll(async () => (await calls(page, 'fit_popup')).at(-1).args.height).toBe(await rootHeight(page));
    expect(await rootHeight(page)).toBeLessThan(mainHeight);
  });

  test('re-entering Settings records the main view height again', async () => {
    const page = await openPage(env, homeStatus(true));
    await expect.poll(() => statusText(page)).toBe('Combining 2 networks');
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    // The main view grows: a notice appears.
    await emitStatus(page, { ...homeStatus(true), error: 'QuillMarrow stopped unexpectedly' });
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('QuillMarrow stopped unexpectedly');
    const taller = await rootHeight(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await expect.poll(() => rootHeight(page)).toBe(taller);
  });
});

describe('content taller than the window', () => {
  // On screen, inside the window, and what a click at its centre would hit.
  const reachable = (locator) =>
    locator.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return box.top >= 0 && box.bottom <= innerHeight && (hit === el || el.contains(hit));
    });
  const clickAt = async (page, locator) => {
    const box = await locator.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  };
  // Turns the wheel over `over` until `target` is reachable, as a user would.
  async function wheelTo(page, over, target) {
    // Over the middle of the part of `over` that is on screen.
    const box = await over.boundingBox();
    const bottom = Math.min(box.y + box.height, page.viewportSize().height);
    await page.mouse.move(box.x + box.width / 2, (Math.max(box.y, 0) + bottom) / 2);
    for (let i = 0; i < 40 && !(await reachable(target)); i++) await page.mouse.wheel(0, 200);
    await expect.poll(() => reachable(target)).toBe(true);
  }
  const lastAsked = async (page) => (await calls(page, 'fit_popup')).at(-1).args.height;

  // 900 px is the tallest window the native side grants; it may grant less
  // where the work area is shorter.
  test.each([
    [6, 900],
    [10, 900],
    [6, 560],
    [10, 560],
  ])('%d networks in a %d px window: header and footer stay in reach, the rest scrolls', async (count, height) => {
    const page = await openPage(env, manyLinksStatus(count));
    await page.setViewportSize({ width: WIDTH, height });
    await page.locator('.main-view').waitFor();
    // The window is asked for the whole content, not the part it holds.
    await expect.poll(() => lastAsked(page)).toBeGreaterThan(height);
    const settings = page.getByRole('button', { name: 'Settings', exact: true });
    for (const control of [
      page.getByRole('switch', { name: 'QuillMarrow', exact: true }),
      page.getByRole('button', { name: 'Connections', exact: true }),
      settings,
    ]) {
      expect(await reachable(control)).toBe(true);
    }

    const last = page.getByRole('switch', { name: `Use Network ${count}` });
    await wheelTo(page, page.locator('.main-view'), last);
    expect(await reachable(settings)).toBe(true);
    expect(await page.evaluate(() => document.scrollingElement.scrollTop)).toBe(0);
    await reply(page, 'set_link_enabled', { hold: true });
    await clickAt(page, last);
    expect((await waitForCalls(page, 'set_link_enabled')).map((call) => call.args)).toEqual([
      { id: `net${count - 1}`, enabled: false },
    ]);

    // Settings opens at the height the main view has, within the window, and
    // its body scrolls to the App section and the DNS editor.
    await clickAt(page, settings);
    await page.locator('.settings-view').waitFor();
    expect(await rootHeight(page)).toBeLessThanOrEqual(height);
    const dns = page.getByRole('button', { name: /DNS servers/ });
    await wheelTo(page, page.locator('.settings-view'), dns);
    expect(await reachable(page.getByRole('switch', { name: 'Start on login' }))).toBe(true);
    expect(await reachable(page.getByRole('button', { name: 'Back' }))).toBe(true);
    await clickAt(page, dns);
    await expect.poll(() => reachable(page.getByRole('textbox', { name: 'DNS servers' }))).toBe(true);
    expect(page.errors).toEqual([]);
  });

  test('a short window still asks for the height of a long connections list', async () => {
    const page = await openPage(env, homeStatus(true));
    await page.locator('.main-view').waitFor();
    const mainHeight = await rootHeight(page);
    // Shorter than even the main view's header and footer together.
    await page.setViewportSize({ width: WIDTH, height: 100 });
    await expect.poll(() => lastAsked(page)).toBe(mainHeight);
    await page.getByRole('button', { name: 'Connections' }).click();
    await page.locator('.connections-view .empty-text').waitFor();
    // The root stays as short as the window, but the view in it changed.
    await expect.poll(() => lastAsked(page)).toBeLessThan(mainHeight);
    expect(await rootHeight(page)).toBe(100);
    // The list appears inside the view, in a window already too short for
    // the view without it.
    const many = Array.from({ length: 40 }, (_, i) => ({ ...sampleConnections()[0], id: i }));
    await reply(page, 'list_connections', { value: many });
    await expect.poll(() => page.getByRole('listitem').count()).toBeGreaterThan(0);
    await expect.poll(() => lastAsked(page)).toBeGreaterThan(440);
    expect(await rootHeight(page)).toBe(100);
    expect(await reachable(page.getByRole('button', { name: 'Back' }))).toBe(true);

    // Given the height it asked for, the window holds the view exactly.
    await page.setViewportSize({ width: WIDTH, height: await lastAsked(page) });
    await expect.poll(() => page.getByRole('list').evaluate((el) => el.clientHeight)).toBe(440);
    expect(await rootHeight(page)).toBe(await lastAsked(page));
  });
});

describe('Escape', () => {
  test('hides the popup in the main view and returns to it from the others', async () => {
    const page = await openPage(env, homeStatus(true));
    await expect.poll(() => statusText(page)).toBe('Combining 2 networks');
    await page.keyboard.press('Escape');
    expect(await calls(page, 'hide_popup')).toHaveLength(1);

    await page.getByRole('button', { name: 'Connections' }).click();
    await expect.poll(() => page.locator('.sub-header-title').innerText()).toBe('Connections');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.status-line').count()).toBe(1);

    await page.getByRole('button', { name: 'Settings' }).click();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.status-line').count()).toBe(1);
    expect(await calls(page, 'hide_popup')).toHaveLength(1);
  });

  test('with the DNS editor open, the first Escape closes only the editor', async () => {
    const page = await openPage(env, homeStatus(false));
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /DNS servers/ }).click();
    const input = page.getByRole('textbox', { name: 'DNS servers' });
    await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => input.count()).toBe(0);
    expect(await page.locator('.sub-header-title').innerText()).toBe('Settings');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.status-line').count()).toBe(1);
    expect(await calls(page, 'hide_popup')).toHaveLength(0);
    expect(await calls(page, 'set_option')).toHaveLength(0);
  });

  test('the Minimize buttons hide the popup from every view', async () => {
    const page = await openPage(env, homeStatus(false));
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Connections' }).click();
    await page.getByRole('button', { name: 'Minimize' }).click();
    expect(await calls(page, 'hide_popup')).toEqual([
      expect.objectContaining({ args: {} }),
      expect.objectContaining({ args: {} }),
      expect.objectContaining({ args: {} }),
    ]);
  });
});
