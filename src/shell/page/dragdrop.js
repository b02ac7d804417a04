// SPDX-License-Identifier: MIT
// Files dragged onto the window: the shell takes the drop itself and sends
// the paths as the event "trako://drag-drop"; onDragDrop hands each phase
// to the page. Injected last: the interface is complete and frozen here.
(() => {
  const shell = globalThis.__TRAKO_KOVI_SHELL__;
  shell.onDragDrop = (handler) =>
    shell.listen('trako://drag-drop', (payload) =>
      handler({ type: payload.type, paths: Array.isArray(payload.paths) ? payload.paths : [] }),
    );
  Object.freeze(shell);
})();
