// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import type { ToolCheck } from '../bridge/ipc';
import { engineReady, engineStatusLine, hasGpu, requestDevice, unavailableReason } from './tools';

const READY: ToolCheck = {
  ffmpeg: true,
  python: true,
  worker: true,
  cuda: false,
  directml: false,
  device: 'cpu',
  deviceLabel: 'CPU',
  gpuName: null,
  torch: '2.5.1',
  backends: null,
  audioSeparator: true,
  roformerModel: true,
  karaokeModel: true,
  drumsepModel: true,
  message: 'Listo · Procesamiento local en CPU. No necesitas configurar nada.',
};

describe('engine readiness', () => {
  it.each<[string, Partial<ToolCheck> | null, boolean]>([
    ['a complete cpu check', READY, true],
    ['mps', { ...READY, device: 'mps' }, true],
    ['no check at all', null, false],
    ['ffmpeg missing', { ...READY, ffmpeg: false }, false],
    ['worker missing', { ...READY, worker: false }, false],
    ['unknown device', { ...READY, device: 'unknown' }, false],
    ['device none', { ...READY, device: 'none' }, false],
  ])('%s: ready %s', (_name, tools, ready) => {
    expect(engineReady(tools)).toBe(ready);
  });

  it.each<[Partial<ToolCheck> | null, boolean, boolean, string]>([
    [READY, false, false, 'Vista en navegador'],
    [READY, true, true, 'Comprobando el equipo'],
    [{ ...READY, device: 'cuda' }, true, false, 'Aceleración por GPU activa'],
    [READY, true, false, 'Procesamiento en CPU'],
    [{ ...READY, python: false }, true, false, 'Revisar el equipo'],
    [null, true, false, 'Revisar el equipo'],
  ])('status line %#', (tools, desktop, checking, line) => {
    expect(engineStatusLine(tools, desktop, checking)).toBe(line);
  });
});

describe('request device', () => {
  it.each([
    ['cpu', 'cuda', 'cpu'],
    ['gpu', 'cuda', 'cuda'],
    ['gpu', 'directml', 'directml'],
    ['gpu', 'mps', 'mps'],
    ['gpu', 'cpu', 'auto'], // no GPU found
    ['auto', 'cuda', 'auto'],
    ['bogus', 'cuda', 'auto'],
  ])('choice %s with device %s sends %s', (choice, device, expected) => {
    expect(requestDevice(choice, { ...READY, device })).toBe(expected);
    expect(hasGpu({ device })).toBe(['cuda', 'directml', 'mps'].includes(device));
  });
});

describe('unavailableReason', () => {
  const VOICE = 'Falta instalar el motor de separación de voz.';
  const MODEL = 'Falta descargar el modelo de voz.';
  const KIT = 'Ziz UZ necesita los modelos de coros y batería. Elige otro tipo de separación mientras los instalas.';
  const SING = 'Acompañamiento vocal necesita el modelo de coros. Elige otro tipo de separación mientras lo instalas.';

  it.each<[string, Partial<ToolCheck> | null, string | null]>([
    ['fast', { audioSeparator: false, roformerModel: false }, null],
    ['roformer', { audioSeparator: false, roformerModel: false }, VOICE],
    ['hybrid', { roformerModel: false }, MODEL],
    ['six_premium', { audioSeparator: false }, VOICE],
    ['kit_dj', { drumsepModel: false }, KIT],
    ['kit_dj', { karaokeModel: false }, KIT],
    ['kit_dj', { roformerModel: false, karaokeModel: false }, MODEL],
    ['sing', { karaokeModel: false, drumsepModel: false }, SING],
    ['sing', { drumsepModel: false }, null],
    // Only an explicit false refuses.
    ['kit_dj', {}, null],
    ['kit_dj', null, null],
  ])('%s with %j', (profile, tools, reason) => {
    expect(unavailableReason(profile, tools)).toBe(reason);
  });
});
