// SPDX-License-Identifier: MIT
// Files dragged onto the window: the shell takes the drop itself and sends
// the paths as the event "trako://drag-drop"; onDragDrop hands each phase
// to the page. A drop of files whose names are not UTF-8 carries, in
// `refused`, the sentence that says why they are not among the paths.
// Injected last: the interface is complete and frozen here.
(() => {
  const shell = globalThis.__TRAKO_KOVI_SHELL__;
  shell.onDragDrop = (handler) =>
    shell.listen('trako://drag-drop', (payload) => {
      const event = { type: payload.type, paths: Array.isArray(payload.paths) ? payload.paths : [] };
      if (typeof payload.refused === 'string' && payload.refused !== '') event.refused = payload.refused;
      handler(event);
    });
  Object.freeze(shell);
})();
