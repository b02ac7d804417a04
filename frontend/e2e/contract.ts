// SPDX-License-Identifier: MIT
// The argument names of each command on both sides, read from the sources:
// the page's typed command list (src/bridge/ipc.ts) and the native bodies,
// which read every argument through lib::CommandArgs by name.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import ts from 'typescript';

export function pageArguments(ipcFile: string): Map<string, string[]> {
  const source = ts.createSourceFile(ipcFile, readFileSync(ipcFile, 'utf8'), ts.ScriptTarget.Latest, true);
  const out = new Map<string, string[]>();
  source.forEachChild((node) => {
    if (!ts.isInterfaceDeclaration(node) || node.name.text !== 'Commands') return;
    for (const member of node.members) {
      if (!ts.isPropertySignature(member) || !member.type || !ts.isTypeLiteralNode(member.type)) continue;
      const name = member.name.getText(source);
      const args = member.type.members.find((m) => m.name?.getText(source) === 'args');
      const type = args && ts.isPropertySignature(args) ? args.type : undefined;
      const keys = type && ts.isTypeLiteralNode(type) ? type.members.map((m) => m.name?.getText(source) ?? '') : [];
      out.set(name, keys.sort());
    }
  });
  return out;
}

function cppFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? cppFiles(join(dir, entry.name)) : entry.name.endsWith('.cpp') ? [join(dir, entry.name)] : [],
  );
}

const READ = /\.(?:text|optional_text|path|boolean|texts|value|optional_value)\(\s*"(\w+)"/g;
const BUILT = /CommandArgs\s*(?:\w+\s*)?\(\s*"(\w+)"/g;
const HELPER = /\n[^\n;{}]*?\b(\w+)\([^{};]*?const CommandArgs&[^{;]*?\)\s*\{/g;

function keysIn(text: string): string[] {
  return [...text.matchAll(READ)].map((m) => m[1] ?? '');
}

/** Per command: the argument names its body reads, helpers included. */
export function nativeArguments(srcDir: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const file of cppFiles(srcDir)) {
    const text = readFileSync(file, 'utf8');
    const helpers = new Map<string, string[]>();
    for (const m of text.matchAll(HELPER)) {
      const start = (m.index ?? 0) + m[0].length;
      const end = text.indexOf('\n}\n', start);
      helpers.set(m[1] ?? '', keysIn(text.slice(start, end < 0 ? undefined : end)));
    }
    const built = [...text.matchAll(BUILT)];
    built.forEach((m, i) => {
      const start = m.index ?? 0;
      const next = built[i + 1]?.index ?? text.length;
      const close = text.indexOf('\n}\n', start);
      const addAt = text.indexOf('table.add(', start);
      const end = Math.min(next, close < 0 ? text.length : close, addAt < 0 ? text.length : addAt);
      const segment = text.slice(start, end);
      const keys = new Set(out.get(m[1] ?? '') ?? []);
      for (const key of keysIn(segment)) keys.add(key);
      for (const [helper, helperKeys] of helpers) {
        if (new RegExp(`\\b${helper}\\(`).test(segment)) for (const key of helperKeys) keys.add(key);
      }
      out.set(m[1] ?? '', [...keys].sort());
    });
  }
  return out;
}
