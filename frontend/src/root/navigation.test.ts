// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { railButtons, screenFor, screenName, type ScreenInputs, type ScreenNameInputs } from './navigation';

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

describe('the name a screen reader is told', () => {
  const NAMES: ScreenNameInputs = {
    foregroundRunning: false,
    queueOn: false,
    queue: [],
    jobPath: '',
    inputPath: '/m/Tema corto.mp3',
    stems: { vocals: '/j/vocals.wav', drums: '/j/drums.wav', bass: '/j/bass.wav', other: '/j/other.wav' },
    displayStems: ['vocals', 'drums', 'bass', 'other', 'guitar'],
  };
  it.each<[string, Parameters<typeof screenName>[0], Partial<ScreenNameInputs>, string]>([
    ['the Studio with its lanes', 'studio', {}, 'Estudio: «Tema corto.mp3», 4 pistas.'],
    ['a song separating', 'processing', { foregroundRunning: true, jobPath: '/m/Tema corto.mp3' }, 'Separando «Tema corto.mp3».'],
    [
      'a queue followed',
      'processing',
      { queueOn: true, queue: [{ path: '/m/a.mp3', model: 'fast', status: 'done' }, { path: '/m/b.mp3', model: 'fast', status: 'running' }] },
      'Progreso de la cola.',
    ],
    ['the History', 'history', {}, 'Historial de sesiones.'],
    ['the Separate screen', 'home', {}, 'Separar una canción.'],
  ])('names %s', (_, screen, inputs, name) => {
    expect(screenName(screen, { ...NAMES, ...inputs })).toBe(name);
  });
});
