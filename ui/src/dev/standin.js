// A stand-in for the native side, for the development preview (npm run dev):
// it answers the page's commands from a simulated state and sends a "status"
// event every second with traffic that moves.
import { homeStatus, sampleConnections } from './statuses.js';

export function installStandIn() {
  let status = homeStatus(false);
  const listeners = new Map();
  let nextListener = 1;
  let tick = 0;

  const publish = () => {
    for (const [event, handler] of listeners.values()) if (event === 'status') handler(structuredClone(status));
  };

  const withTraffic = (next) => {
    if (!next.on) return next;
    const wave = 1 + 0.5 * Math.sin(tick / 3);
    const links = next.links.map((link) =>
      link.present && link.enabled ? { ...link, rxRate: Math.round(link.rxRate * wave) } : link,
    );
    return { ...next, links, rxRate: links.reduce((sum, link) => sum + (link.enabled ? link.rxRate : 0), 0) };
  };

  setInterval(() => {
    tick += 1;
    status = withTraffic(status);
    publish();
  }, 1000);

  const commands = {
    get_status: () => status,
    set_enabled: async ({ enabled }) => {
      await new Promise((resolve) => setTimeout(resolve, 600));
      status = { ...homeStatus(enabled), settings: status.settings };
      return status;
    },
    set_link_enabled: ({ id, enabled }) => {
      status = { ...status, links: status.links.map((link) => (link.id === id ? { ...link, enabled } : link)) };
      return status;
    },
    set_link_weight: ({ id, weight }) => {
      status = { ...status, links: status.links.map((link) => (link.id === id ? { ...link, weight } : link)) };
      return status;
    },
    set_option: ({ change }) => {
      status = { ...status, settings: { ...status.settings, ...change } };
      return status;
    },
    list_connections: () => (status.on ? sampleConnections() : []),
    fit_popup: () => null,
    hide_popup: () => null,
  };

  globalThis.__quillmarrow = Object.freeze({
    invoke: async (name, args) => {
      const command = commands[name];
      if (!command) throw new Error(`Command ${name} not found`);
      return structuredClone(await command(args ?? {}));
    },
    listen: async (event, handler) => {
      const id = nextListener++;
      listeners.set(id, [event, handler]);
      return id;
    },
    unlisten: async (id) => {
      listeners.delete(id);
    },
  });
}
