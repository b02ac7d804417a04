// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { CANCELLED_TEXT, FINISHED_TEXT, QUEUE_DONE_TEXT, REOPENED_TEXT, STOPPED_TEXT } from '../controllers/SeparationController';
import type { QueueItem } from '../queue/queue';
import { type AnnounceInputs, FINISHED_ANNOUNCEMENT, STOPPING_TEXT, separationAnnouncement } from './announce';

const RUNNING: AnnounceInputs = {
  running: true,
  cancelling: false,
  queueOn: false,
  activeModel: 'fast',
  stage: 'separate',
  pct: 30,
  statusText: 'Separando las pistas…',
  queue: [],
};

const QUEUE: QueueItem[] = [
  { path: '/m/uno.mp3', model: 'fast', status: 'done' },
  { path: '/m/dos.mp3', model: 'fast', status: 'running' },
  { path: '/m/tres.mp3', model: 'fast', status: 'pending' },
];

describe('the separation status region', () => {
  it.each([
    ['the stage of a single song', RUNNING, true, 'Etapa 2 de 3: Separar pistas.'],
    ['the first stage', { ...RUNNING, stage: 'init', pct: 0 }, true, 'Etapa 1 de 3: Preparar audio.'],
    ['the last stage', { ...RUNNING, stage: 'write', pct: 92 }, true, 'Etapa 3 de 3: Guardar pistas.'],
    ["a profile's own stages", { ...RUNNING, activeModel: 'kit_dj', pct: 60 }, true, 'Etapa 3 de 6: Instrumentos.'],
    ['a queue song, with its place', { ...RUNNING, queueOn: true, queue: QUEUE }, true, 'Canción 2 de 3. Etapa 2 de 3: Separar pistas.'],
    ['a queue not followed on screen', { ...RUNNING, queueOn: true, queue: QUEUE }, false, ''],
    ['a stop on its way, followed or not', { ...RUNNING, cancelling: true, queueOn: true, queue: QUEUE }, false, STOPPING_TEXT],
    ['a finished song', { ...RUNNING, running: false, statusText: FINISHED_TEXT }, false, FINISHED_ANNOUNCEMENT],
    ['a cancelled song', { ...RUNNING, running: false, statusText: CANCELLED_TEXT }, false, CANCELLED_TEXT],
    ['a finished queue', { ...RUNNING, running: false, statusText: QUEUE_DONE_TEXT }, false, QUEUE_DONE_TEXT],
    ['a failure, which is an alert', { ...RUNNING, running: false, statusText: STOPPED_TEXT }, false, ''],
    ['a reopened session', { ...RUNNING, running: false, statusText: REOPENED_TEXT }, false, ''],
  ] as const)('says %s', (_, inputs, following, text) => {
    expect(separationAnnouncement(inputs, following)).toBe(text);
  });

  it('says nothing new while only the percentage moves within a stage', () => {
    const said = new Set([17, 30, 45, 61, 79].map((pct) => separationAnnouncement({ ...RUNNING, pct }, true)));
    expect([...said]).toEqual(['Etapa 2 de 3: Separar pistas.']);
  });
});
