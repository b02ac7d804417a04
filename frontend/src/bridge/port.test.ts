// SPDX-License-Identifier: MIT
import { afterEach, describe, expect, it } from 'vitest';
import { FakeShell } from './fakeShell';
import { readDragDrop, shellBackend, type RawShell } from './port';
import { NOT_IN_SHELL, SHELL_GLOBAL } from './shell';

type Host = { [SHELL_GLOBAL]?: RawShell };

afterEach(() => {
  delete (globalThis as Host)[SHELL_GLOBAL];
});

describe('the backend over the shell object', () => {
  it('reads the global shell when it is there and refuses every call without it', async () => {
    expect(shellBackend().desktop).toBe(false);
    await expect(shellBackend().invoke('detect_tools')).rejects.toBe(NOT_IN_SHELL);
    await expect(shellBackend().appVersion()).rejects.toBe(NOT_IN_SHELL);
    const fake = new FakeShell().reply('list_media', ['/a.mp3']);
    (globalThis as Host)[SHELL_GLOBAL] = fake;
    const backend = shellBackend();
    expect(backend.desktop).toBe(true);
    expect(await backend.invoke('list_media', { dir: '/m' })).toEqual(['/a.mp3']);
    expect(fake.calls).toEqual([{ command: 'list_media', args: { dir: '/m' } }]);
  });

  it('hands back error texts, whatever the shell rejects with', async () => {
    const raw: RawShell = {
      invoke: () => Promise.reject(new Error('Tipo de separación no válido.')),
      listen: () => Promise.reject({ message: 'sin eventos' }),
    };
    const backend = shellBackend(raw);
    await expect(backend.invoke('detect_tools')).rejects.toBe('Tipo de separación no válido.');
    await expect(backend.listen('engine-progress', () => undefined)).rejects.toBe('sin eventos');
    // A shell without the optional members answers with a text, not a crash.
    await expect(backend.openDialog({ directory: true })).rejects.toBe('El diálogo de archivos no está disponible.');
    await expect(backend.onDragDrop(() => undefined)).rejects.toBe('Arrastrar archivos no está disponible.');
    expect(await backend.appVersion()).toBe('');
  });

  it('keeps only texts among chosen paths and passes on only well-formed drops', async () => {
    const fake = new FakeShell().answerDialog(['/a.mp3', 3, null]);
    const backend = shellBackend(fake);
    expect(await backend.openDialog({ multiple: true })).toEqual(['/a.mp3']);
    fake.answerDialog(undefined);
    expect(await backend.openDialog({})).toBeNull();
    const seen: unknown[] = [];
    await backend.onDragDrop((event) => seen.push(event));
    fake.drag('drop', ['/x.wav']);
    expect(seen).toEqual([{ type: 'drop', paths: ['/x.wav'] }]);
    expect(readDragDrop({ type: 'hover', paths: [] })).toBeNull();
    expect(readDragDrop({ type: 'over' })).toEqual({ type: 'over', paths: [] });
    // Why some dropped files are not among the paths; an empty or odd one is none.
    expect(readDragDrop({ type: 'drop', paths: [], refused: 'No se pudo abrir el archivo: …' })).toEqual({
      type: 'drop',
      paths: [],
      refused: 'No se pudo abrir el archivo: …',
    });
    expect(readDragDrop({ type: 'drop', paths: [], refused: '' })).toEqual({ type: 'drop', paths: [] });
    expect(readDragDrop({ type: 'drop', paths: [], refused: 3 })).toEqual({ type: 'drop', paths: [] });
  });
});
