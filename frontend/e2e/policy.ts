// SPDX-License-Identifier: MIT
// The content security policy the desktop shell applies to the page, read
// from the shell's own source of truth: the directive list in
// src/shell/page/policy.json and the SHA-256 of each injected script it names
// (the shell composes the same text when it starts, adding its asset server's
// loopback origin to the directives of `asset_server_in`).
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const PAGE_DIR = join(import.meta.dirname, '..', '..', 'src', 'shell', 'page');

interface PolicyFile {
  scripts: string[];
  hashes_in: string;
  asset_server_in: string[];
  directives: [string, string[]][];
}

const POLICY = JSON.parse(readFileSync(join(PAGE_DIR, 'policy.json'), 'utf8')) as PolicyFile;

function scriptHash(text: string): string {
  return `'sha256-${createHash('sha256').update(text).digest('base64')}'`;
}

export const SHELL_SCRIPT_HASHES = POLICY.scripts.map((name) => scriptHash(readFileSync(join(PAGE_DIR, name), 'utf8')));

/** The policy; with `assetOrigin`, that origin stands where the shell puts its asset server's. */
export function productionPolicy(scriptHashes: readonly string[] = SHELL_SCRIPT_HASHES, assetOrigin?: string): string {
  return POLICY.directives
    .map(([name, sources]) => {
      const all = name === POLICY.hashes_in ? [...sources, ...scriptHashes] : [...sources];
      if (assetOrigin !== undefined && POLICY.asset_server_in.includes(name)) all.push(assetOrigin);
      return `${name} ${all.join(' ')}`;
    })
    .join('; ');
}
