// The page's only road to the native side: named commands and events over
// the object the shell injects at document start. Tests and the development
// preview put a stand-in object in its place.

function api() {
  const bridge = globalThis.__quillmarrow;
  if (!bridge) throw new Error('the native bridge is missing');
  return bridge;
}

// Resolves with the command's JSON reply; rejects with the native error text.
export function invoke(name, args = {}) {
  try {
    return Promise.resolve(api().invoke(name, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Calls handler with every payload of the event until the returned function
// is called. Subscribing is asynchronous, so stopping before the id has come
// back unsubscribes as soon as it does.
export function listen(event, handler) {
  let id = null;
  let stopped = false;
  const drop = (listenerId) => {
    Promise.resolve(api().unlisten(listenerId)).catch(() => {});
  };
  try {
    Promise.resolve(api().listen(event, handler)).then(
      (listenerId) => {
        if (stopped) drop(listenerId);
        else id = listenerId;
      },
      () => {},
    );
  } catch {
    // Without a bridge there is nothing to hear.
  }
  return () => {
    if (stopped) return;
    stopped = true;
    if (id !== null) drop(id);
  };
}
