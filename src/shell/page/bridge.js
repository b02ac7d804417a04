// SPDX-License-Identifier: MIT
// The page-side interface of the desktop shell: named commands, the open
// dialog, the application version, restart and asset addresses. Injected
// before the page's own scripts; its SHA-256 is in the page's policy.
(() => {
  const channel = window.webkit.messageHandlers.trako;
  // This run's asset server (loopback HTTP with a per-run secret), written
  // in by the shell before it injects this script.
  const assetBase = '@ASSET_SERVER_BASE@';
  // Both ways as JSON text, so that members keep their order.
  const post = (message) =>
    channel.postMessage(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok ?? null;
    });
  const shell = {
    invoke: (command, args) => post({ kind: 'invoke', command: String(command), args: args ?? {} }),
    openDialog: (options) => post({ kind: 'dialog', options: options ?? {} }),
    appVersion: () => post({ kind: 'version' }),
    restart: () => post({ kind: 'restart' }).then(() => undefined),
    assetUrl: (path) => assetBase + encodeURIComponent(String(path)),
  };
  Object.defineProperty(globalThis, '__TRAKO_KOVI_SHELL__', { value: shell, enumerable: false });
})();
