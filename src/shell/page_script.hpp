// The page-side interface the shell puts into its own pages before any of
// their scripts run: a frozen `window.__quillmarrow` with
//   invoke(name, args) -> Promise of the command's JSON reply (rejects with
//                         an Error whose message is the native text)
//   listen(event, handler) -> Promise of a listener id
//   unlisten(id) -> Promise
// Events arrive through `window.__quillmarrowEvent(event, payloadJson)`,
// called by the shell with the values passed as arguments.
#pragma once

namespace qm::shell {

inline constexpr const char* kPageScript = R"js((() => {
  if (window.__quillmarrow) return;
  const channel = window.webkit.messageHandlers.quillmarrow;
  const handlers = new Map();
  const call = (cmd, args) =>
    channel.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args }))
      .then((reply) => JSON.parse(reply));
  const invoke = (name, args) => call(String(name), args);
  const listen = (event, handler) => {
    const name = String(event);
    return call('shell:event.listen', { event: name }).then((id) => {
      handlers.set(id, { name, handler });
      return id;
    });
  };
  const unlisten = (id) =>
    call('shell:event.unlisten', { id }).then(() => { handlers.delete(id); });
  const deliver = (event, payload) => {
    const value = JSON.parse(payload);
    for (const { name, handler } of Array.from(handlers.values())) {
      if (name !== event) continue;
      try { handler(value); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, '__quillmarrowEvent', { value: deliver });
  Object.defineProperty(window, '__quillmarrow', {
    value: Object.freeze({ invoke, listen, unlisten }),
    enumerable: true,
  });
})();
)js";

// The body the shell calls to deliver an event; `event` and `payload` are
// its arguments.
inline constexpr const char* kDeliverEvent =
    "const deliver = window.__quillmarrowEvent; if (deliver) deliver(event, payload); return null;";

}  // namespace qm::shell
