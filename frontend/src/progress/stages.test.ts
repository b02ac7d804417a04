// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { mergePct, stageIndex, stagesFor } from './stages';

describe('stage lists', () => {
  it.each([
    ['fast', ['Preparar audio', 'Separar pistas', 'Guardar pistas']],
    ['six_max', ['Preparar audio', 'Separar pistas', 'Guardar pistas']],
    ['roformer', ['Preparar audio', 'Aislar voz', 'Guardar pistas']],
    ['hybrid', ['Preparar audio', 'Aislar voz', 'Separar instrumentos', 'Guardar pistas']],
    ['sing', ['Preparar audio', 'Aislar voz', 'Voz principal y coros', 'Guardar pistas']],
    ['kit_dj', ['Preparar audio', 'Aislar voz', 'Instrumentos', 'Voz principal y coros', 'Kit de batería', 'Guardar pistas']],
    ['unknown', ['Preparar audio', 'Separar pistas', 'Guardar pistas']],
  ])('%s runs through %j', (profile, labels) => {
    expect(stagesFor(profile).map((s) => s.label)).toEqual(labels);
  });

  it('gives the plain profiles their whole stem set in the middle stage', () => {
    expect(stagesFor('six')[1]?.stems).toEqual(['vocals', 'drums', 'bass', 'guitar', 'piano', 'other']);
    expect(stagesFor('kit_dj').map((s) => s.until)).toEqual([16, 55, 62, 72, 88, 101]);
  });
});

describe('stageIndex', () => {
  it.each([
    ['fast', 'separate', 15, 0],
    ['fast', 'separate', 16, 1],
    ['fast', 'separate', 80, 2],
    ['fast', 'separate', 100, 2], // the last bound is 101
    // The full mix is written at 12 %, before any model: preparation. The
    // stems' writes, from the end of the first stage on, are the last stage.
    ['fast', 'write', 12, 0],
    ['kit_dj', 'write', 12, 0],
    ['sing', 'write', 12, 0],
    ['fast', 'write', 16, 2],
    ['fast', 'write', 80, 2],
    ['sing', 'write', 85, 3],
    ['kit_dj', 'write', 88, 5],
    ['fast', 'done', 0, 2],
    ['fast', 'finished', 0, 2],
    ['fast', 'init', 90, 0],
    ['fast', 'decode', 50, 0],
    ['kit_dj', 'separate', 60, 2],
    ['kit_dj', 'separate', 72, 4],
    ['sing', 'separate', 54.9, 1],
    ['sing', 'separate', 85, 3],
  ])('%s at stage %s and %d %% is stage %i', (profile, stage, pct, index) => {
    expect(stageIndex(stagesFor(profile), stage, pct)).toBe(index);
  });
});

describe('mergePct', () => {
  it('never goes back after 42 %', () => {
    let shown = mergePct(0, 42);
    for (const report of [40, 35, 'x', null, Number.NaN, -3]) shown = mergePct(shown, report);
    expect(shown).toBe(42);
  });

  it.each([
    [undefined, 12, 12],
    [10, 140, 100],
    [10, -5, 10],
    [0, 'forty', 0],
    [0, Number.POSITIVE_INFINITY, 100],
    [50, 50.5, 50.5],
  ])('previous %s and report %s show %s', (previous, report, shown) => {
    expect(mergePct(previous, report)).toBe(shown);
  });
});
