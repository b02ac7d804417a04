// SPDX-License-Identifier: MIT
// The page-side interface of the desktop shell: named commands, the open
// dialog, the application version, the self-updater, restart and asset
// addresses. Injected before the page's own scripts; its SHA-256 is in the
// page's policy.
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
  // The self-updater. check() answers null or the update {version,
  // currentVersion, date, body}, which also carries the three operations
  // below; download and downloadAndInstall report progress to onEvent as
  // {event: 'Started', data: {contentLength}}, {event: 'Progress', data:
  // {chunkLength}} and {event: 'Finished'}.
  const updaterCall = (op) => post({ kind: 'updater', op });
  const withProgress = async (op, onEvent) => {
    const unlisten =
      typeof onEvent === 'function'
        ? await globalThis.__TRAKO_KOVI_SHELL__.listen('trako://updater-progress', onEvent)
        : () => {};
    try {
      await updaterCall(op);
    } finally {
      unlisten();
    }
  };
  const operations = {
    download: (onEvent) => withProgress('download', onEvent),
    install: () => updaterCall('install').then(() => undefined),
    downloadAndInstall: (onEvent) => withProgress('downloadAndInstall', onEvent),
  };
  const updater = Object.freeze({
    check: () => updaterCall('check').then((update) => (update ? Object.freeze({ ...update, ...operations }) : null)),
    ...operations,
    // Whether the system's package manager installed the program (and so
    // updates it): true when its files are not this user's to replace.
    systemPackage: () => updaterCall('systemPackage').then((answer) => answer === true),
  });
  const shell = {
    invoke: (command, args) => post({ kind: 'invoke', command: String(command), args: args ?? {} }),
    openDialog: (options) => post({ kind: 'dialog', options: options ?? {} }),
    appVersion: () => post({ kind: 'version' }),
    restart: () => post({ kind: 'restart' }).then(() => undefined),
    // Said once to a screen reader by the desktop, as a notification.
    announce: (text) => post({ kind: 'announce', text: String(text) }).then(() => undefined),
    updater,
    assetUrl: (path) => assetBase + encodeURIComponent(String(path)),
  };
  Object.defineProperty(globalThis, '__TRAKO_KOVI_SHELL__', { value: shell, enumerable: false });
})();
