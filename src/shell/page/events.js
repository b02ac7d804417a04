// SPDX-License-Identifier: MIT
// Named events from the native side: listen(event, handler) and the one
// function the shell calls to deliver an event. Injected after the bridge.
(() => {
  const listeners = new Map();
  const subscribe = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => handler(payload);
    listeners.get(name).add(entry);
    return () => listeners.get(name)?.delete(entry);
  };
  const deliver = (event, payload) => {
    for (const entry of [...(listeners.get(event) ?? [])]) {
      try {
        entry(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  globalThis.__TRAKO_KOVI_SHELL__.listen = (event, handler) => Promise.resolve(subscribe(event, handler));
  Object.defineProperty(globalThis, '__TRAKO_KOVI_EVENT__', { value: deliver, enumerable: false });
})();
