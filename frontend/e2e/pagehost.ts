// SPDX-License-Identifier: MIT
// The test-only page host (tests/tools/trako_page_host.cpp), which answers
// the page's commands through the core library's command table, and the
// desktop shell's page-side object over its HTTP routes.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { beforeEach } from 'vitest';
import { HARNESS } from './harness';

export const TOP = join(import.meta.dirname, '..', '..');
export const HOST = process.env.TRAKO_PAGE_HOST ?? join(TOP, 'build', 'trako-page-host');

export interface Host {
  origin: string;
  /** The asset server's base address. */
  assets: string;
  lines: Record<string, unknown>[];
  child: ChildProcess;
}

/**
 * Starts the host on the harness page with the shell's policy and scripts;
 * `args` come last. `exe` is the program to run (a link to the host placed
 * elsewhere finds the engines beside that place, not the build's);
 * `launcher`, when given, is the command that runs it, the host's command
 * line following its own.
 */
export async function startHost(
  env: NodeJS.ProcessEnv,
  args: readonly string[] = [],
  exe = HOST,
  launcher: readonly string[] = [],
): Promise<Host> {
  const page = HARNESS;
  const shellPage = join(TOP, 'src', 'shell', 'page');
  const argv = ['--page', page, '--policy', join(shellPage, 'policy.json')];
  for (const script of ['bridge.js', 'events.js', 'dragdrop.js']) argv.push('--script', join(shellPage, script));
  argv.push(...args);
  const [program, ...before] = launcher.length > 0 ? [...launcher, exe] : [exe];
  const child = spawn(program!, [...before, ...argv], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines: Record<string, unknown>[] = [];
  const reader = createInterface({ input: child.stdout! });
  const listening = await new Promise<{ port: number; assets: string }>((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`page host exited with ${code}`)));
    reader.on('line', (text) => {
      const line = JSON.parse(text) as Record<string, unknown>;
      lines.push(line);
      if (typeof line.port === 'number' && typeof line.assets === 'string') resolve({ port: line.port, assets: line.assets });
    });
  });
  return { origin: `http://127.0.0.1:${listening.port}`, assets: listening.assets, lines, child };
}

/**
 * The environment of a host whose folders lie in `root`: home, data,
 * temporary and engine folders, the system's programs only; `extra` last.
 */
export function hostEnv(root: string, extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
  return {
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    TMPDIR: root,
    TRAKO_ENGINE_HOME: join(root, 'engine-home'),
    PATH: '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    ...extra,
  };
}

/** Ends what a host test started (the browser, then the host) and removes its folder. */
export async function endHost(browser: { close(): Promise<void> } | null, host: Host | null, root: string): Promise<void> {
  await browser?.close();
  host?.child.kill('SIGTERM');
  if (root) await rm(root, { recursive: true, force: true });
}

/** The desktop shell's page-side object over the host's HTTP routes and its asset server. */
function installShell(assetBase: string): void {
  type Handler = (payload: unknown) => void;
  const listeners = new Map<string, Set<Handler>>();
  const drops = new Set<Handler>();
  const events = new EventSource('/events');
  events.onmessage = (message) => {
    const { event, payload } = JSON.parse(String(message.data)) as { event: string; payload: unknown };
    for (const handler of listeners.get(event) ?? []) handler(payload);
  };
  const shell = {
    invoke: async (command: string, args: unknown) => {
      const response = await fetch('/invoke', { method: 'POST', body: JSON.stringify({ command, args }) });
      const answer = (await response.json()) as { reply?: unknown; error?: string };
      if (answer.error !== undefined) throw answer.error;
      return answer.reply ?? null;
    },
    listen: async (event: string, handler: Handler) => {
      const set = listeners.get(event) ?? new Set<Handler>();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    openDialog: async () => null,
    appVersion: async () => '0.2.2',
    onDragDrop: async (handler: Handler) => {
      drops.add(handler);
      return () => drops.delete(handler);
    },
    assetUrl: (path: string) => assetBase + encodeURIComponent(path),
  };
  Object.assign(globalThis, {
    __TRAKO_KOVI_SHELL__: shell,
    __drop: (paths: string[]) => {
      for (const handler of drops) {
        handler({ type: 'enter', paths });
        handler({ type: 'drop', paths });
      }
    },
  });
  globalThis.localStorage.setItem('trako-kovi.preferences', JSON.stringify({ model: 'fast', format: 'wav', saveDir: '' }));
}

/** The init script that puts the host's shell on the page before its own scripts. */
export function hostShell(host: Host): { content: string } {
  return { content: `(${installShell.toString()})(${JSON.stringify(host.assets)})` };
}

/** The need of a suite on the real commands that its ctest entry meets: the host named. */
export const HOST_NAMED: [string, boolean] = [
  'TRAKO_PAGE_HOST is not set (its ctest entry sets it)',
  process.env.TRAKO_PAGE_HOST !== undefined,
];

/**
 * Why a suite on the real commands cannot run here, or null when it can:
 * the first of `needs` ([what is missing, whether it is there]) not met,
 * then the host itself.
 */
export function missingForHost(...needs: [string, boolean][]): string | null {
  const all: [string, boolean][] = [...needs, [`no page host at ${HOST}`, existsSync(HOST)]];
  return all.find(([, met]) => !met)?.[0] ?? null;
}

/** Skips each test of the suite it is called in, saying why, while `why` is not null. */
export function skipWithReason(why: string | null): void {
  beforeEach((context) => {
    if (why !== null) context.skip(why);
  });
}
