// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { silentFoldersText } from './silent';

describe('silentFoldersText', () => {
  it.each<[readonly string[], string | null]>([
    [[], null],
    [['/media/red/Sets'], 'La carpeta «/media/red/Sets» no responde; sus sesiones se pondrán al día aquí cuando responda.'],
    [
      ['/media/red/Sets', '/media/usb'],
      'Las carpetas «/media/red/Sets» y «/media/usb» no responden; sus sesiones se pondrán al día aquí cuando respondan.',
    ],
    [['/a', '/b', '/c'], 'Las carpetas «/a», «/b» y «/c» no responden; sus sesiones se pondrán al día aquí cuando respondan.'],
  ])('%j reads %s', (folders, text) => {
    expect(silentFoldersText(folders)).toBe(text);
  });
});
