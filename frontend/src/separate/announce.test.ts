// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { CANCELLED_TEXT, FINISHED_TEXT, QUEUE_DONE_TEXT, REOPENED_TEXT, STOPPED_TEXT } from '../controllers/SeparationController';
import type { QueueItem } from '../queue/queue';
import {
  type AnnounceInputs,
  FINISHED_ANNOUNCEMENT,
  KEEP_SAID_MS,
  NOTHING_HEARD,
  STOPPING_TEXT,
  nextAnnouncements,
  separationAnnouncement,
  withSaid,
} from './announce';

const RUNNING: AnnounceInputs = {
  running: true,
  cancelling: false,
  queueOn: false,
  activeModel: 'fast',
  stage: 'separate',
  pct: 30,
  statusText: 'Separando las pistas…',
  queue: [],
  workerNotice: null,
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

const ONNX_FALLBACK = 'El motor ONNX falló; sigo con PyTorch';

/** Every text said as the state goes through `steps`, the first heard from nothing. */
function sayAll(steps: readonly [AnnounceInputs, boolean][]): string[][] {
  let heard = NOTHING_HEARD;
  return steps.map(([inputs, following]) => {
    const step = nextAnnouncements(heard, inputs, following);
    heard = step.heard;
    return step.said;
  });
}

const TWO: QueueItem[] = [
  { path: '/m/uno.mp3', model: 'fast', status: 'running' },
  { path: '/m/dos.mp3', model: 'fast', status: 'pending' },
];
const QUEUED: AnnounceInputs = { ...RUNNING, queueOn: true, stage: 'write', pct: 92, queue: TWO };

describe('what the status region says as the state moves on', () => {
  it('says a stage once, and nothing more while only the percentage moves', () => {
    expect(sayAll([[RUNNING, true], [{ ...RUNNING, pct: 45 }, true], [{ ...RUNNING, pct: 79 }, true]])).toEqual([
      ['Etapa 2 de 3: Separar pistas.'],
      [],
      [],
    ]);
  });

  it("says each song's end with its place and name, before the next song's first stage", () => {
    const next: QueueItem[] = [
      { ...TWO[0]!, status: 'done' },
      { ...TWO[1]!, status: 'running' },
    ];
    const failed: QueueItem[] = [next[0]!, { ...TWO[1]!, status: 'error', error: 'Sin memoria.' }];
    expect(
      sayAll([
        [QUEUED, true],
        [{ ...QUEUED, stage: 'init', pct: 0, queue: next }, true],
        [{ ...QUEUED, running: false, queueOn: false, statusText: QUEUE_DONE_TEXT, queue: failed }, true],
      ]),
    ).toEqual([
      ['Canción 1 de 2. Etapa 3 de 3: Guardar pistas.'],
      ['Canción 1 de 2 lista: «uno».', 'Canción 2 de 2. Etapa 1 de 3: Preparar audio.'],
      ['Canción 2 de 2 no se pudo separar: «dos».', QUEUE_DONE_TEXT],
    ]);
  });

  it("says a song's end on any screen, and not a song that was already done", () => {
    const done: QueueItem[] = [{ ...TWO[0]!, status: 'done' }, { ...TWO[1]!, status: 'running' }];
    expect(sayAll([[QUEUED, false], [{ ...QUEUED, queue: done }, false], [{ ...QUEUED, queue: [...done] }, false]])).toEqual([
      [],
      ['Canción 1 de 2 lista: «uno».'],
      [],
    ]);
    // A queue the page meets already finished says nothing of it.
    expect(sayAll([[{ ...QUEUED, queue: done }, false]])).toEqual([[]]);
  });

  it('says a fallback once, after the stage, and only while the job is followed', () => {
    const fallback = { ...RUNNING, workerNotice: ONNX_FALLBACK };
    expect(sayAll([[RUNNING, true], [fallback, true], [{ ...fallback, pct: 60 }, true]])).toEqual([
      ['Etapa 2 de 3: Separar pistas.'],
      [ONNX_FALLBACK],
      [],
    ]);
    expect(sayAll([[{ ...RUNNING, stage: 'init', pct: 0 }, true], [fallback, true]])).toEqual([
      ['Etapa 1 de 3: Preparar audio.'],
      ['Etapa 2 de 3: Separar pistas.', ONNX_FALLBACK],
    ]);
    // Heard away from the progress view, it is not said later there.
    expect(sayAll([[fallback, false], [fallback, true]])).toEqual([[], ['Etapa 2 de 3: Separar pistas.']]);
  });

  it('says nothing of a failure, which is the alert', () => {
    expect(sayAll([[RUNNING, true], [{ ...RUNNING, running: false, statusText: STOPPED_TEXT }, true]])).toEqual([
      ['Etapa 2 de 3: Separar pistas.'],
      [],
    ]);
  });
});

describe("the region's texts", () => {
  it('keeps the texts said lately beside the new ones, and drops older ones', () => {
    const first = withSaid([], ['Etapa 1 de 3: Preparar audio.'], 1000, 1);
    const second = withSaid(first, ['Etapa 2 de 3: Separar pistas.'], 1500, 2);
    expect(second.map((a) => a.id)).toEqual([1, 2]);
    const later = withSaid(second, ['Etapa 3 de 3: Guardar pistas.'], 1500 + KEEP_SAID_MS, 3);
    expect(later.map((a) => a.text)).toEqual(['Etapa 3 de 3: Guardar pistas.']);
  });

  it('keeps a few at most, and every text said at once', () => {
    let kept = withSaid([], [], 0, 1);
    for (let id = 1; id <= 10; id += 1) kept = withSaid(kept, [`Texto ${id}.`], id, id);
    expect(kept.map((a) => a.id)).toEqual([5, 6, 7, 8, 9, 10]);
    const burst = Array.from({ length: 8 }, (_, i) => `Otro ${i}.`);
    expect(withSaid(kept, burst, 11, 11)).toHaveLength(8);
  });
});
