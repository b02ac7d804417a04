// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GATHER_MS, announce, announceNow, announceTo, withdraw } from './announcer';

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

  it('says the newest news of a topic in the place of its older news not said yet', () => {
    announce('Motor de separación: 25 %, quedan menos de 1 min.', 'news', 'setup');
    announce('Copiado.');
    announce('Descarga en pausa: Motor de separación, al 25 %.', 'news', 'setup');
    vi.advanceTimersByTime(GATHER_MS);
    expect(said).toEqual(['Copiado. Descarga en pausa: Motor de separación, al 25 %.']);
    // Said already, an older state stays said; only the next one follows.
    announce('Descarga reanudada.', 'news', 'setup');
    vi.advanceTimersByTime(GATHER_MS);
    expect(said.at(-1)).toBe('Descarga reanudada.');
  });

  it('says texts at once with what is gathered, and drops withdrawn news not yet said', () => {
    announce('Modelos básicos: 75 %.', 'news', 'setup');
    announce('Copiado.');
    withdraw('setup');
    announceNow([{ text: 'Separar una canción.', order: 'screen' }, { text: 'TRAKO está listo para separar.', order: 'lead' }]);
    expect(said).toEqual(['TRAKO está listo para separar. Separar una canción. Copiado.']);
    vi.advanceTimersByTime(GATHER_MS);
    expect(said).toHaveLength(1);
  });
});
