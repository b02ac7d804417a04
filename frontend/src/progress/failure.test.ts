// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { UNKNOWN_CAUSE, UNREADABLE_SONG, failureCause } from './failure';

const FFMPEG_LOG = `[mp3float @ 0x55d0c1a3b2c0] Header missing
    Last message repeated 18 times
[mp3 @ 0x55d0c1a39a80] Could not find codec parameters for stream 0 (Audio: mp3, 0 channels, fltp): unspecified frame size
/tmp/x/2-Dos.mp3: Invalid data found when processing input`;

describe('failureCause', () => {
  it.each([
    ['FFmpeg log of a corrupt song', FFMPEG_LOG, UNREADABLE_SONG],
    ['a full disk in English', 'OSError: [Errno 28] No space left on device', 'No queda espacio en el disco. Libera espacio y vuelve a intentarlo.'],
    ['memory', 'RuntimeError: CUDA out of memory. Tried to allocate 2.00 GiB', 'El equipo se quedó sin memoria. Cierra otros programas o elige una separación más rápida.'],
    ['no audio', 'No audio track could be extracted from the input file', 'El archivo no tiene sonido que separar.'],
    ['anything else', 'Traceback (most recent call last):\n  File "x.py"\nKeyError: 3', UNKNOWN_CAUSE],
  ])('tells %s as a short Spanish cause and keeps the words as the detail', (_, raw, text) => {
    expect(failureCause(raw)).toEqual({ text, detail: raw });
  });

  it('keeps a Spanish sentence of the app as it stands, with no detail', () => {
    const own = 'No se pudo escribir en la carpeta «/música»: no queda espacio. Libera espacio y vuelve a intentarlo.';
    expect(failureCause(own)).toEqual({ text: own, detail: null });
    expect(failureCause('')).toEqual({ text: UNKNOWN_CAUSE, detail: null });
  });

  it('keeps the note on a folder that stayed after the cause', () => {
    const raw = `${FFMPEG_LOG}\nSe ha conservado la carpeta «Dos» porque contiene otros archivos.`;
    expect(failureCause(raw).text).toBe(`${UNREADABLE_SONG} Se ha conservado la carpeta «Dos» porque contiene otros archivos.`);
  });

  it('never takes a log that starts like a sentence for one', () => {
    const raw = 'El motor terminó con estado 1. [mp3float @ 0x1] Header missing';
    expect(failureCause(raw)).toEqual({ text: UNREADABLE_SONG, detail: raw });
  });
});
