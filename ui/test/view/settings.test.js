// The Settings view: one key per option change, the weight sliders' delayed
// send, and the DNS editor.
import { describe, expect, test } from 'vitest';
import { homeStatus, makeStatus } from '../../src/dev/statuses.js';
import { calls, freeze, openPage, release, reply, waitForCalls } from './harness.js';
import { useBrowser } from './use-browser.js';

const env = useBrowser();

async function openSettings(status, options) {
  const page = await openPage(env, status, options);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('.settings-view').waitFor();
  if (options?.clock) await freeze(page);
  return page;
}

const withSettings = (status, settings) => ({ ...status, settings: { ...status.settings, ...settings } });
const withWeight = (status, id, weight) => ({
  ...status,
  links: status.links.map((link) => (link.id === id ? { ...link, weight } : link)),
});
const weightText = (page, id) => page.locator(`.weight-row[data-link="${id}"] .weight-value`).innerText();

describe('options', () => {
  test.each([
    ['Adaptive weighting', 'adaptive', true],
    ['Keep sites on one network', 'sticky', false],
    ['Include IPv6', 'captureIpv6', true],
    ['Start on login', 'startOnLogin', false],
    ['Hide unavailable networks', 'hideUnavailable', false],
  ])('%s sends only %s, flipped, and shows the reply', async (label, key, before) => {
    const status = homeStatus(true);
    const page = await openSettings(status);
    const toggle = page.getByRole('switch', { name: label, exact: true });
    expect(await toggle.getAttribute('aria-checked')).toBe(String(before));
    await reply(page, 'set_option', { hold: true });
    await toggle.click();
    expect((await waitForCalls(page, 'set_option')).map((call) => call.args)).toEqual([{ change: { [key]: !before } }]);
    // The switch follows the status, not the click.
    expect(await toggle.getAttribute('aria-checked')).toBe(String(before));
    await release(page, 'set_option', { value: withSettings(status, { [key]: !before }) });
    await expect.poll(() => toggle.getAttribute('aria-checked')).toBe(String(!before));
  });

  test('the rows carry their texts, and there is no update section', async () => {
    const page = await openSettings(homeStatus(true));
    const body = await page.locator('.settings-body').innerText();
    for (const line of [
      'Balancing',
      'Faster networks get more new connections, based on what they actually deliver.',
      'Fixes sign-outs on banking sites, but one site no longer gets the combined speed.',
      'Balance IPv6 traffic on networks that have it.',
      'Share of new connections',
      'App',
      "Leaves unplugged cables and networks that aren't connected out of the list.",
      'DNS servers',
      '1.1.1.1, 8.8.8.8',
    ]) {
      expect(body).toContain(line);
    }
    expect(body.toLowerCase()).not.toContain('update');
  });

  test('a failed change shows its text capitalised and leaves the switch as it was', async () => {
    const page = await openSettings(homeStatus(true));
    await reply(page, 'set_option', { error: "Couldn't change starting at sign-in: permission denied" });
    const toggle = page.getByRole('switch', { name: 'Start on login' });
    await toggle.click();
    await expect.poll(() => page.getByRole('alert').innerText()).toBe(
      "Couldn't change starting at sign-in: permission denied",
    );
    expect(await toggle.getAttribute('aria-checked')).toBe('false');
    await reply(page, 'set_option', { error: 'saving failed' });
    await page.getByRole('switch', { name: 'Include IPv6' }).click();
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Saving failed');
  });

  test('without a present link there is no share section', async () => {
    const page = await openSettings(makeStatus());
    expect(await page.getByRole('region', { name: 'Share of new connections' }).count()).toBe(0);
    expect(await page.locator('.weight-row').count()).toBe(0);
  });
});

describe('share weights', () => {
  test('a drag shows each value at once and sends one request 250 ms after the last move', async () => {
    const status = homeStatus(true);
    const page = await openSettings(status, { clock: true });
    const slider = page.getByRole('slider', { name: 'Share for Wi-Fi' });
    expect(await weightText(page, 'wlan0')).toBe('5 / 10');
    await reply(page, 'set_link_weight', { hold: true });
    await slider.focus();
    for (const shown of ['6 / 10', '7 / 10', '8 / 10']) {
      await page.keyboard.press('ArrowRight');
      await page.clock.runFor(100);
      await expect.poll(() => weightText(page, 'wlan0')).toBe(shown);
    }
    expect(await calls(page, 'set_link_weight')).toHaveLength(0);
    await page.clock.runFor(149);
    expect(await calls(page, 'set_link_weight')).toHaveLength(0);
    await page.clock.runFor(1);
    expect((await calls(page, 'set_link_weight')).map((call) => call.args)).toEqual([{ id: 'wlan0', weight: 8 }]);

    // Until the reply the row shows the dragged value, then the status's.
    await page.clock.runFor(1000);
    expect(await weightText(page, 'wlan0')).toBe('8 / 10');
    await release(page, 'set_link_weight', { value: withWeight(status, 'wlan0', 7) });
    await page.clock.runFor(20);
    await expect.poll(() => weightText(page, 'wlan0')).toBe('7 / 10');
    expect(await calls(page, 'set_link_weight')).toHaveLength(1);
  });

  test('a mouse drag from 5 to 8 sends 8 once', async () => {
    const status = homeStatus(true);
    const page = await openSettings(status, { clock: true });
    await reply(page, 'set_link_weight', { value: withWeight(status, 'usb0', 8) });
    const box = await page.getByRole('slider', { name: 'Share for Phone' }).boundingBox();
    const at = (weight) => box.x + 10 + ((box.width - 20) * (weight - 1)) / 9;
    const y = box.y + box.height / 2;
    await page.mouse.move(at(5), y);
    await page.mouse.down();
    for (const weight of [6, 7, 8]) {
      await page.mouse.move(at(weight), y, { steps: 3 });
      await page.clock.runFor(50);
    }
    await page.mouse.up();
    await expect.poll(() => weightText(page, 'usb0')).toBe('8 / 10');
    await page.clock.runFor(250);
    await expect.poll(() => weightText(page, 'usb0')).toBe('8 / 10');
    expect((await calls(page, 'set_link_weight')).map((call) => call.args)).toEqual([{ id: 'usb0', weight: 8 }]);
  });

  test('leaving the view before the timer fires sends nothing', async () => {
    const page = await openSettings(homeStatus(true), { clock: true });
    await page.getByRole('slider', { name: 'Share for Wi-Fi' }).focus();
    await page.keyboard.press('ArrowLeft');
    await page.clock.runFor(100);
    await page.getByRole('button', { name: 'Back' }).click();
    await page.clock.runFor(2000);
    expect(await calls(page, 'set_link_weight')).toEqual([]);
  });

  test('a link that stops being present drops its pending move', async () => {
    const status = homeStatus(true);
    const page = await openSettings(status, { clock: true });
    await page.getByRole('slider', { name: 'Share for Phone' }).focus();
    await page.keyboard.press('ArrowLeft');
    await page.clock.runFor(100);
    const gone = { ...status, links: status.links.map((link) => (link.id === 'usb0' ? { ...link, present: false } : link)) };
    await page.evaluate((s) => window.__standIn.emit('status', s), gone);
    await page.clock.runFor(2000);
    await expect.poll(() => page.locator('.weight-row').count()).toBe(1);
    expect(await calls(page, 'set_link_weight')).toEqual([]);
  });

  test('a weight above 10 shows its number with the slider at its end; a failure restores the status value', async () => {
    const status = withWeight(homeStatus(true), 'wlan0', 12);
    const page = await openSettings(status, { clock: true });
    const slider = page.getByRole('slider', { name: 'Share for Wi-Fi' });
    expect(await weightText(page, 'wlan0')).toBe('12 / 10');
    expect(await slider.inputValue()).toBe('10');

    await reply(page, 'set_link_weight', { error: 'no network wlan0' });
    await slider.focus();
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => weightText(page, 'wlan0')).toBe('9 / 10');
    await page.clock.runFor(300);
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('No network wlan0');
    expect(await weightText(page, 'wlan0')).toBe('12 / 10');
  });
});

describe('DNS editor', () => {
  const input = (page) => page.getByRole('textbox', { name: 'DNS servers' });
  async function openEditor(page) {
    await page.getByRole('button', { name: /DNS servers/ }).click();
    await expect.poll(() => input(page).evaluate((el) => el === document.activeElement)).toBe(true);
  }

  test('opens with the servers joined and saves the entries split at spaces and commas', async () => {
    const status = homeStatus(false);
    const page = await openSettings(status);
    await openEditor(page);
    expect(await input(page).inputValue()).toBe('1.1.1.1, 8.8.8.8');
    expect(await input(page).getAttribute('spellcheck')).toBe('false');
    expect(await page.locator('.dns-editor').innerText()).toContain('Separate with commas. Press Enter to save.');
    await reply(page, 'set_option', { value: withSettings(status, { dns: ['1.1.1.1', '8.8.8.8', '9.9.9.9'] }) });
    await input(page).fill('1.1.1.1 8.8.8.8,,9.9.9.9');
    await page.keyboard.press('Enter');
    expect((await waitForCalls(page, 'set_option')).map((call) => call.args)).toEqual([
      { change: { dns: ['1.1.1.1', '8.8.8.8', '9.9.9.9'] } },
    ]);
    await expect.poll(() => input(page).count()).toBe(0);
    expect(await page.getByRole('button', { name: /DNS servers/ }).innerText()).toContain('1.1.1.1, 8.8.8.8, 9.9.9.9');
  });

  test('an empty text asks for a server and sends nothing', async () => {
    const page = await openSettings(homeStatus(false));
    await openEditor(page);
    await input(page).fill(' ,, ');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.dns-message').innerText()).toBe('Add at least one DNS server.');
    expect(await calls(page, 'set_option')).toEqual([]);
    expect(await input(page).count()).toBe(1);
  });

  test('an entry the native side refuses keeps the editor open with the text as typed', async () => {
    const page = await openSettings(homeStatus(false));
    await openEditor(page);
    await reply(page, 'set_option', { error: '1.1.1 is not an IP address' });
    await input(page).fill('1.1.1, 8.8.8.8');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.dns-message').innerText()).toBe('1.1.1 is not an IP address');
    expect(await input(page).inputValue()).toBe('1.1.1, 8.8.8.8');
    // The view's notice is not used for DNS failures.
    expect(await page.getByRole('alert').count()).toBe(0);
  });

  test('a refusal that comes back after the field lost the focus is shown on the closed row', async () => {
    const page = await openSettings(homeStatus(false));
    await openEditor(page);
    await reply(page, 'set_option', { hold: true });
    await input(page).fill('1.1.1, 8.8.8.8');
    await page.keyboard.press('Enter');
    await waitForCalls(page, 'set_option');
    await page.locator('.sub-header-title').click();
    await expect.poll(() => input(page).count()).toBe(0);
    await release(page, 'set_option', { error: '1.1.1 is not an IP address' });
    const row = page.getByRole('button', { name: /DNS servers/ });
    await expect.poll(() => row.locator('.dns-message').innerText()).toBe('1.1.1 is not an IP address');
    expect(await row.locator('.dns-message').evaluate((el) => getComputedStyle(el).color)).toBe('rgb(252, 225, 0)');
    expect(await row.innerText()).toContain('1.1.1.1, 8.8.8.8');

    // Opening the editor again starts afresh from the stored servers.
    await openEditor(page);
    expect(await input(page).inputValue()).toBe('1.1.1.1, 8.8.8.8');
    expect(await page.locator('.dns-editor').innerText()).toContain('Separate with commas. Press Enter to save.');
  });

  test('closing the editor drops a message about the text being edited', async () => {
    const page = await openSettings(homeStatus(false));
    await openEditor(page);
    await input(page).fill(',');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.dns-message').innerText()).toBe('Add at least one DNS server.');
    await page.locator('.sub-header-title').click();
    await expect.poll(() => input(page).count()).toBe(0);
    expect(await page.locator('.dns-message').count()).toBe(0);
  });

  test('leaving the field closes it without saving; text in it can be selected', async () => {
    const page = await openSettings(homeStatus(false));
    await openEditor(page);
    expect(await input(page).evaluate((el) => getComputedStyle(el).userSelect)).toBe('text');
    expect(await page.locator('.setting-label').first().evaluate((el) => getComputedStyle(el).userSelect)).toBe('none');
    await input(page).fill('9.9.9.9');
    await page.locator('.sub-header-title').click();
    await expect.poll(() => input(page).count()).toBe(0);
    expect(await calls(page, 'set_option')).toEqual([]);
    expect(await page.getByRole('button', { name: /DNS servers/ }).innerText()).toContain('1.1.1.1, 8.8.8.8');
  });
});
