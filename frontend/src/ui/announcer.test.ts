// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GATHER_MS, announce, announceTo } from './announcer';

describe('announce', () => {
  let said: string[];
  let restore: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    said = [];
    restore = announceTo((text) => said.push(text));
  });
  afterEach(() => {
    restore();
    vi.useRealTimers();
  });

  it('says what comes at one moment once, as one text: what happened, then the screen, then the rest in order', () => {
    announce('Separación terminada.');
    announce('Estudio: «Uno», 4 pistas.', 'screen');
    announce('  Separación   terminada. ');
    announce('Sesión iniciada.', 'lead');
    announce('Copiado.');
    expect(said).toEqual([]);
    vi.advanceTimersByTime(GATHER_MS);
    expect(said).toEqual(['Sesión iniciada. Estudio: «Uno», 4 pistas. Separación terminada. Copiado.']);
    announce('Separación terminada.');
    announce(' ');
    vi.advanceTimersByTime(GATHER_MS);
    expect(said).toEqual(['Sesión iniciada. Estudio: «Uno», 4 pistas. Separación terminada. Copiado.', 'Separación terminada.']);
  });
});
