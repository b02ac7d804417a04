// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { railButtons, screenFor, type ScreenInputs } from './navigation';

const IDLE: ScreenInputs = { foregroundRunning: false, queueOn: false, watching: false, hasStems: false };

describe('the screen of the workspace', () => {
  it.each([
    ['nothing', {}, {}, 'home'],
    ['a single song separating', { foregroundRunning: true, hasStems: true }, { history: true }, 'processing'],
    ['History asked for with a session open', { hasStems: true }, { history: true }, 'history'],
    ['a queue run, progress not asked for', { queueOn: true }, {}, 'home'],
    ['a queue run with its progress view', { queueOn: true, watching: true, hasStems: true }, {}, 'processing'],
    ['History over a watched queue', { queueOn: true, watching: true }, { history: true }, 'history'],
    ['a session open', { hasStems: true }, {}, 'studio'],
    ['"Separar" with a session open', { hasStems: true }, { home: true }, 'home'],
  ])('%s', (_, inputs, flags, screen) => {
    expect(screenFor({ ...IDLE, ...inputs }, { history: false, home: false, ...flags })).toBe(screen);
  });
});

describe('the rail', () => {
  const marks = (inputs: Partial<ScreenInputs>, screen: Parameters<typeof railButtons>[1], settings = false) =>
    railButtons({ ...IDLE, ...inputs }, screen, settings).map((b) => `${b.label}:${b.selected ? 'S' : '-'}${b.disabled ? 'D' : '-'}`);

  it.each([
    ['idle on Separate', {}, 'home', false, ['Separar:S-', 'Estudio:-D', 'Historial:--', 'Ajustes:--']],
    ['one song separating', { foregroundRunning: true }, 'processing', false, ['Separar:-D', 'Estudio:S-', 'Historial:-D', 'Ajustes:--']],
    ['a queue in its progress view', { hasStems: true }, 'processing', false, ['Separar:S-', 'Estudio:--', 'Historial:--', 'Ajustes:--']],
    ['a session in the Studio', { hasStems: true }, 'studio', false, ['Separar:--', 'Estudio:S-', 'Historial:--', 'Ajustes:--']],
    ['History with the settings open', {}, 'history', true, ['Separar:--', 'Estudio:-D', 'Historial:S-', 'Ajustes:S-']],
  ] as const)('%s', (_, inputs, screen, settings, expected) => {
    expect(marks(inputs, screen, settings)).toEqual(expected);
  });

  it.each([
    [{}, 'Estudio · separa una canción primero', 'Historial'],
    [{ hasStems: true }, 'Estudio', 'Historial'],
    [{ foregroundRunning: true }, 'Estudio', 'Historial · espera a que termine la separación'],
  ])('gives the tooltips for %j', (inputs, studio, history) => {
    const [separate, studioButton, historyButton, settings] = railButtons({ ...IDLE, ...inputs }, 'home', false);
    expect([separate?.title, studioButton?.title, historyButton?.title, settings?.title]).toEqual([
      'Separar una canción nueva',
      studio,
      history,
      'Ajustes',
    ]);
  });
});
