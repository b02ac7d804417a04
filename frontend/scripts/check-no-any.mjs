// SPDX-License-Identifier: MIT
// Fails when a source file spells the `any` type: every value from outside is
// `unknown` until checked.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const roots = ['src', 'gallery', 'harness', 'e2e'];
const pattern = /(?::\s*any\b|\bas\s+any\b|<any>|\bany\[\]|\bArray<any>|\bRecord<[^>]*\bany\b)/;
const offenders = [];

function walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (/\.(ts|tsx)$/.test(name)) {
      readFileSync(path, 'utf8')
        .split('\n')
        .forEach((line, i) => {
          if (pattern.test(line.replace(/\/\/.*$/, ''))) offenders.push(`${path}:${i + 1}: ${line.trim()}`);
        });
    }
  }
}

for (const root of roots) {
  try {
    walk(root);
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
}
if (offenders.length > 0) {
  console.error(`the any type is not used here:\n${offenders.join('\n')}`);
  process.exit(1);
}
