// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import type { EnginePhase, EngineRow } from '../controllers/engine';
import { NOTHING_SAID, setupNews, type SetupHeard } from './setupNews';

const MIB = 2 ** 20;

function rows(received: number): EngineRow[] {
  return [
    { file: 'engine-cpu.zip', label: 'Motor de separación para CPU', total: 300 * MIB, received, state: 'downloading' },
    { file: 'models-demucs.zip', label: 'Modelos básicos', total: 100 * MIB, received: 0, state: 'waiting' },
  ];
}

/** What is said along the steps, one entry per step. */
function walk(steps: readonly [EnginePhase, number][]): (string | null)[] {
  let heard: SetupHeard = NOTHING_SAID;
  return steps.map(([phase, received]) => {
    const step = setupNews(heard, phase, rows(received * MIB), 2 * MIB);
    heard = step.heard;
    return step.said;
  });
}

describe('setupNews', () => {
  it('says the start, each quarter passed once, a pause and a resume, and nothing between', () => {
    expect(
      walk([
        ['running', 0],
        ['running', 50],
        ['running', 100],
        ['running', 101],
        ['paused', 120],
        ['paused', 120],
        ['running', 120],
        ['running', 210],
      ]),
    ).toEqual([
      'Preparando TRAKO: descargando 2 paquetes, 0,4 GB.',
      null,
      'Descargado el 25 %, quedan 3 min.',
      null,
      'Descarga en pausa, al 30 %.',
      null,
      'Descarga reanudada.',
      'Descargado el 50 %, quedan 2 min.',
    ]);
  });

  it('says a retry after a failure as a new start, and no milestone already passed', () => {
    expect(walk([['running', 0], ['running', 110], ['error', 110], ['running', 110], ['running', 150]])).toEqual([
      'Preparando TRAKO: descargando 2 paquetes, 0,4 GB.',
      'Descargado el 25 %, quedan 3 min.',
      null,
      'Preparando TRAKO: descargando 2 paquetes, 0,4 GB.',
      null,
    ]);
  });
});
