// The script every page of the window gets before its own: zorv.call, zorv.services, zorv.on and
// zorv.window (close, size and setSize of the page's own window, and claimed: the address a window
// made ahead of need was taken for, put into the page's location, at once for any other window). A method is looked up when it is
// called, so services bound after a window was made are reachable too. The program answers through
// the script-message handler "zorv" and sends events through zorv._emit.
(() => {
  if (window.zorv) return;
  const handler = window.webkit.messageHandlers.zorv;
  const listeners = new Map();
  const send = (message) =>
    handler.postMessage(JSON.stringify(message)).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.result;
      throw answer.error;
    });
  const call = (service, method, ...args) => send({ service, method, args });
  const service = (name) => new Proxy({}, {
    get: (_, method) => typeof method === "string" ? (...args) => call(name, method, ...args) : undefined,
  });
  const services = new Proxy({}, {
    get: (_, name) => typeof name === "string" ? service(name) : undefined,
  });
  const on = (name, fn) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => listeners.get(name).delete(fn);
  };
  const emit = (name, payload) => {
    for (const fn of [...(listeners.get(name) || [])]) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  const win = Object.freeze({
    close: () => send({ window: "close", args: [] }),
    size: () => send({ window: "size", args: [] }),
    setSize: (width, height) => send({ window: "setSize", args: [width, height] }),
    claimed: () =>
      send({ window: "claimed", args: [] }).then((address) => {
        history.replaceState(null, "", address);
        return address;
      }),
  });
  Object.defineProperty(window, "zorv", {
    value: Object.freeze({ call, services, on, window: win, _emit: emit }),
  });
})();