// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import type { EnginePhase, EngineRow } from '../controllers/engine';
import { NOTHING_SAID, setupNews, type SetupHeard } from './setupNews';

const MIB = 2 ** 20;

/** The engine package at `received` MiB of 300 while downloading (0: not started), the models waiting. */
function rows(received: number, paused = false): EngineRow[] {
  return [
    {
      file: 'engine-cpu.zip',
      label: 'Motor de separación para CPU',
      total: received > 0 ? 300 * MIB : 0,
      received: received * MIB,
      state: received === 0 ? 'waiting' : paused ? 'paused' : 'downloading',
    },
    { file: 'models-demucs.zip', label: 'Modelos básicos', total: 0, received: 0, state: 'waiting' },
  ];
}

/** What is said along the steps, one entry per step. */
function walk(steps: readonly [EnginePhase, number][]): (string | null)[] {
  let heard: SetupHeard = NOTHING_SAID;
  return steps.map(([phase, received]) => {
    const step = setupNews(heard, phase, rows(received, phase === 'paused'), 2 * MIB);
    heard = step.heard;
    return step.said;
  });
}

describe('setupNews', () => {
  it("says the start, each package's quarters passed once, a pause and a resume, and nothing between", () => {
    expect(
      walk([
        ['running', 0],
        ['running', 50],
        ['running', 80],
        ['running', 81],
        ['paused', 90],
        ['paused', 90],
        ['running', 90],
        ['running', 160],
      ]),
    ).toEqual([
      'Preparando TRAKO: descargando 2 paquetes.',
      null,
      'Motor de separación para CPU: 25 %, quedan 2 min.',
      null,
      'Descarga en pausa: Motor de separación para CPU, al 30 %.',
      null,
      'Descarga reanudada.',
      'Motor de separación para CPU: 50 %, quedan 2 min.',
    ]);
  });

  it('says a retry after a failure as a new start, and no quarter passed before it', () => {
    expect(walk([['running', 0], ['running', 80], ['error', 80], ['running', 80], ['running', 90]])).toEqual([
      'Preparando TRAKO: descargando 2 paquetes.',
      'Motor de separación para CPU: 25 %, quedan 2 min.',
      null,
      'Preparando TRAKO: descargando 2 paquetes.',
      null,
    ]);
  });
});
