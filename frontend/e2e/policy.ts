// SPDX-License-Identifier: MIT
// The content security policy the desktop shell applies to the page, directive
// by directive in order. The shell adds the hashes of its own three injected
// scripts to script-src; the tests stand them in with hashes of fixed texts.
import { createHash } from 'node:crypto';

const IPC = ["'self'", 'ipc:', 'http://ipc.localhost'];
const ASSET = ['asset:', 'http://asset.localhost', 'https://asset.localhost'];

function scriptHash(text: string): string {
  return `'sha256-${createHash('sha256').update(text).digest('base64')}'`;
}

export const SHELL_SCRIPT_HASHES = ['shell bridge', 'shell events', 'shell drag and drop'].map(scriptHash);

export function productionPolicy(scriptHashes: readonly string[] = SHELL_SCRIPT_HASHES): string {
  const directives: [string, string[]][] = [
    ['default-src', IPC],
    ['connect-src', IPC],
    ['img-src', ["'self'", 'data:', 'blob:', ...ASSET]],
    ['style-src', ["'self'", "'unsafe-inline'"]],
    ['font-src', ["'self'"]],
    ['script-src', ["'self'", ...scriptHashes]],
    ['media-src', ["'self'", ...ASSET, 'blob:']],
    ['asset-src', ["'self'", ...ASSET]],
  ];
  return directives.map(([name, sources]) => `${name} ${sources.join(' ')}`).join('; ');
}
