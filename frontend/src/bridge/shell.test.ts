// SPDX-License-Identifier: MIT
import { afterEach, describe, expect, it } from 'vitest';
import { COMMAND_NAMES, EVENT_NAMES } from './ipc';
import { NOT_IN_SHELL, SHELL_GLOBAL, errorText, fromShellEvent, inDesktopShell, invoke, listen, type PageShell } from './shell';

type Host = { [SHELL_GLOBAL]?: PageShell };
const host = globalThis as Host;

function install(shell: PageShell): void {
  host[SHELL_GLOBAL] = shell;
}

afterEach(() => {
  delete host[SHELL_GLOBAL];
});

describe('command and event names', () => {
  it('lists the 36 commands once each, snake case', () => {
    expect(COMMAND_NAMES).toHaveLength(36);
    expect(new Set(COMMAND_NAMES).size).toBe(36);
    for (const name of COMMAND_NAMES) expect(name).toMatch(/^[a-z]+(_[a-z]+)*$/);
  });

  it('lists the events in kebab case', () => {
    for (const name of EVENT_NAMES) expect(name).toMatch(/^[a-z]+(-[a-z]+)+$/);
  });
});

describe('outside the desktop shell', () => {
  it('knows it is in a browser and refuses calls with a text', async () => {
    expect(inDesktopShell()).toBe(false);
    await expect(invoke('detect_tools')).rejects.toBe(NOT_IN_SHELL);
    await expect(listen('engine-progress', () => undefined)).rejects.toBe(NOT_IN_SHELL);
  });
});

describe('inside the desktop shell', () => {
  it('sends the command name and its arguments, and hands back the reply', async () => {
    const calls: [string, unknown][] = [];
    install({
      invoke: async (command, args) => {
        calls.push([command, args]);
        return command === 'list_media' ? ['/m/a.mp3'] : null;
      },
      listen: async () => () => undefined,
    });
    expect(inDesktopShell()).toBe(true);
    await expect(invoke('list_media', { dir: '/m' })).resolves.toEqual(['/m/a.mp3']);
    await expect(invoke('cancel_separation')).resolves.toBeNull();
    expect(calls).toEqual([
      ['list_media', { dir: '/m' }],
      ['cancel_separation', {}],
    ]);
  });

  it.each<[unknown, string]>([
    ['No hay una separación en curso.', 'No hay una separación en curso.'],
    [new Error('Command nope not found'), 'Command nope not found'],
    [{ message: 'invalid args' }, 'invalid args'],
    [{ code: 3 }, '{"code":3}'],
  ])('turns the rejection %j into the text %j', async (reason, text) => {
    install({
      invoke: () => Promise.reject(reason),
      listen: () => Promise.reject(reason),
    });
    await expect(invoke('cancel_separation')).rejects.toBe(text);
    await expect(listen('account-login', () => undefined)).rejects.toBe(text);
    expect(errorText(reason)).toBe(text);
  });

  it('delivers event payloads and unsubscribes', async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    install({
      invoke: async () => null,
      listen: async (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    });
    const seen: string[] = [];
    const unlisten = await listen('separation-progress', (p) => seen.push(`${p.stage} ${p.pct}`));
    handlers.get('separation-progress')?.({ stage: 'decode', pct: 5, jobId: 'a' });
    unlisten();
    expect(seen).toEqual(['decode 5']);
    expect(handlers.size).toBe(0);
  });
});

describe('the updater download steps from the shell', () => {
  it.each([
    [{ event: 'Started', data: { contentLength: 1000 } }, { event: 'start', contentLength: 1000 }],
    [{ event: 'Started', data: { contentLength: null } }, { event: 'start', contentLength: null }],
    [{ event: 'Started' }, { event: 'start', contentLength: null }],
    [{ event: 'Progress', data: { chunkLength: 4096 } }, { event: 'progress', chunkLength: 4096 }],
    [{ event: 'Finished' }, { event: 'finish' }],
    [{ event: 'start' }, null],
    [null, null],
  ])('%j reads as %j', (raw, expected) => {
    expect(fromShellEvent(raw)).toEqual(expected);
  });
});
