// Runs the built page in headless Chromium (Debian's package, driven by
// playwright-core; no browser download) with a stand-in for the shell's
// page-side API injected before the page's own script, as the shell does.
import { createServer } from 'node:http';
import { readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

export const DIST = resolve(import.meta.dirname, '../../dist');
export const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
export const WIDTH = 360;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// Serves the build folder on the loopback address, on a port of its own.
export async function serveBuild(root = DIST) {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    let body = null;
    if (file.startsWith(root + '/') && request.method === 'GET') {
      try {
        if (statSync(file).isFile()) body = readFileSync(file);
      } catch {
        body = null;
      }
    }
    if (body === null) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    response.end(body);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((done) => server.close(done)),
  };
}

// A browser on a fresh temporary profile (Playwright makes it, passes it as
// --user-data-dir and removes it on close). Every page gets a browser
// context of its own, so a fake clock installed for one page leaves the
// others alone.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const contexts = new Set();
  return {
    async newPage() {
      const context = await browser.newContext({ viewport: { width: WIDTH, height: 900 } });
      contexts.add(context);
      return context.newPage();
    },
    async closePages() {
      await Promise.all([...contexts].map((context) => context.close()));
      contexts.clear();
    },
    close: () => browser.close(),
  };
}

// Runs in the page before its script: the shell's frozen page-side object,
// recording every call. Replies are scripted per command name:
// { value } resolves, { error } rejects with that text, { hold: true } keeps
// the call waiting until the test releases it.
function installStandIn(initial) {
  const standIn = {
    calls: [],
    listeners: new Map(),
    nextListener: 1,
    replies: { get_status: { value: initial }, list_connections: { value: [] } },
    held: [],
  };
  const settle = (outcome, resolve, reject) => {
    if (outcome.error !== undefined) reject(new Error(outcome.error));
    else resolve(structuredClone(outcome.value ?? null));
  };
  standIn.emit = (event, payload) => {
    for (const listener of standIn.listeners.values()) {
      if (listener.event === event) listener.handler(structuredClone(payload));
    }
  };
  standIn.release = (name, outcome) => {
    const index = standIn.held.findIndex((call) => call.name === name);
    if (index < 0) throw new Error(`no held call of ${name}`);
    const [call] = standIn.held.splice(index, 1);
    settle(outcome, call.resolve, call.reject);
  };
  window.__standIn = standIn;
  window.__quillmarrow = Object.freeze({
    invoke(name, args) {
      standIn.calls.push({ name, args: structuredClone(args ?? {}), at: performance.now() });
      const outcome = standIn.replies[name] ?? { value: null };
      return new Promise((resolve, reject) => {
        if (outcome.hold) standIn.held.push({ name, resolve, reject });
        else settle(outcome, resolve, reject);
      });
    },
    listen(event, handler) {
      const id = standIn.nextListener++;
      standIn.listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(id) {
      standIn.listeners.delete(id);
      return Promise.resolve();
    },
  });
}

// Opens the page with the stand-in answering get_status with `status` (or,
// with status null, holding it). clock: install fake timers first.
export async function openPage({ browser, server }, status, { clock = false } = {}) {
  const page = await browser.newPage();
  if (clock) await page.clock.install();
  await page.addInitScript(installStandIn, status);
  if (status === null) {
    await page.addInitScript(() => {
      window.__standIn.replies.get_status = { hold: true };
    });
  }
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.errors = errors;
  await page.goto(server.url);
  return page;
}

// With the fake clock installed, time still flows until this stops it: from
// then on timers fire only through page.clock.runFor.
export async function freeze(page) {
  const now = await page.evaluate(() => Date.now());
  // A little ahead, since the page's time moves on during the round trip.
  await page.clock.pauseAt(now + 1000);
}

export const reply = (page, name, outcome) =>
  page.evaluate(([n, o]) => {
    window.__standIn.replies[n] = o;
  }, [name, outcome]);

export const release = (page, name, outcome) =>
  page.evaluate(([n, o]) => window.__standIn.release(n, o), [name, outcome]);

export const emitStatus = (page, status) => page.evaluate((s) => window.__standIn.emit('status', s), status);

export const calls = (page, name) =>
  page.evaluate((n) => window.__standIn.calls.filter((call) => n === undefined || call.name === n), name);

// What the web view does when the shell hides or shows the popup window: the
// document turns hidden or visible and says so with visibilitychange.
export const setHidden = (page, hidden) =>
  page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

export const listenerCount = (page) => page.evaluate(() => window.__standIn.listeners.size);

// Waits until the page has made `count` calls of `name`, then returns them.
export async function waitForCalls(page, name, count = 1) {
  await page.waitForFunction(
    ([n, c]) => window.__standIn.calls.filter((call) => call.name === n).length >= c,
    [name, count],
  );
  return calls(page, name);
}

export const rootHeight = (page) =>
  page.evaluate(() => Math.ceil(document.querySelector('.popup').getBoundingClientRect().height));
