// SPDX-License-Identifier: MIT
// Reports the first-load JavaScript of the built page after Brotli: the module
// scripts and preloads index.html names (lazy chunks are not counted). The
// desktop shell embeds the assets Brotli-compressed, so that is what it costs.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const GOAL_KB = 250;
const dist = process.argv[2] ?? 'dist';
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const refs = new Set();
for (const match of html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="([^"]+\.js)"/g)) refs.add(match[1]);

let raw = 0;
let brotli = 0;
const files = [];
for (const ref of refs) {
  const bytes = readFileSync(join(dist, ref.replace(/^\//, '')));
  const packed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  }).length;
  raw += bytes.length;
  brotli += packed;
  files.push({ file: ref, bytes: bytes.length, brotli: packed });
}

const kb = (n) => (n / 1024).toFixed(1);
const verdict = brotli <= GOAL_KB * 1024 ? 'meets' : 'MISSES';
console.log(
  `first-load JavaScript: ${kb(brotli)} KB after Brotli (${kb(raw)} KB raw, ${files.length} file(s)); ` +
    `${verdict} the goal of at most ${GOAL_KB} KB`,
);
writeFileSync(join(dist, '..', 'size-report.json'), `${JSON.stringify({ goalKb: GOAL_KB, raw, brotli, files }, null, 2)}\n`);
