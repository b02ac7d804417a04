// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import {
  addToFreshQueue,
  addToQueue,
  addToStartedQueue,
  cancelRest,
  dropCancelled,
  finishItem,
  firstPending,
  itemStatusText,
  mixSummary,
  newItems,
  positionText,
  progressItem,
  queueCounts,
  queueIntro,
  queueKey,
  queuePillText,
  queuePosition,
  queueRequirement,
  queueStarted,
  queueSummary,
  readyNoticeText,
  removeItem,
  requalifyPending,
  requeueRunning,
  requeueUnfinished,
  retargetItem,
  retargetPending,
  runningItem,
  startItem,
  type QueueItem,
  type QueueResult,
} from './queue';

const result = (stems: Record<string, string>): QueueResult => ({
  outputDir: '/jobs/x',
  stems,
  model: 'quality',
  format: 'flac',
  analysis: null,
  singTrack: null,
});

describe('adding songs', () => {
  it.each([
    ['/m/song.mp3', ' /M/SONG.mp3 '],
    ['C:\\Music\\Song.mp3', 'c:/music/song.MP3'],
  ])('queues %j and %j once', (a, b) => {
    expect(queueKey(a)).toBe(queueKey(b));
    expect(addToQueue([], [a, b], 'fast').map((item) => item.path)).toEqual([a]);
  });

  it('drops empty keys and songs already queued', () => {
    const items = newItems(['/m/a.mp3'], 'fast');
    expect(addToQueue(items, ['  ', '/M/A.mp3', '/m/b.mp3'], 'six').map((i) => [i.path, i.model])).toEqual([
      ['/m/a.mp3', 'fast'],
      ['/m/b.mp3', 'six'],
    ]);
  });

  it('resets earlier items to a clean pending state when the queue has not started', () => {
    const failed: QueueItem = { path: '/m/a.mp3', model: 'fast', status: 'error', error: 'x', pct: 40, stage: 'separate' };
    expect(addToFreshQueue([failed], ['/m/b.mp3'], 'quality')).toEqual([
      { path: '/m/a.mp3', model: 'fast', status: 'pending' },
      { path: '/m/b.mp3', model: 'quality', status: 'pending' },
    ]);
  });

  it('leaves the items of a started queue alone and appends only new songs', () => {
    const items: QueueItem[] = [
      { path: '/m/a.mp3', model: 'fast', status: 'error', error: 'x' },
      { path: '/m/b.mp3', model: 'fast', status: 'pending' },
    ];
    expect(queueStarted(items)).toBe(true);
    expect(addToQueue(items, ['/m/c.mp3'], 'six')).toEqual([...items, { path: '/m/c.mp3', model: 'six', status: 'pending' }]);
    expect(addToStartedQueue(items, ['/m/A.MP3'], 'six')).toBe(items);
  });
});

describe('running the queue', () => {
  const three = newItems(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3'], 'quality');

  it('starts, advances and finishes an item', () => {
    let items = startItem(three, 0, 1000);
    expect(items[0]).toEqual({
      path: '/m/a.mp3',
      model: 'quality',
      status: 'running',
      pct: 0,
      stage: 'init',
      statusText: 'Preparando la separación…',
      startedAt: 1000,
    });
    items = [...progressItem(items, { stage: 'separate', pct: 42, message: 'Demucs 1/2' })];
    items = [...progressItem(items, { stage: 'separate', pct: 30, message: null })];
    expect(items[0]).toMatchObject({ pct: 42, stage: 'separate', statusText: 'Separando las pistas' });
    expect(runningItem(items)?.path).toBe('/m/a.mp3');
    expect(queuePosition(items)).toEqual({ current: 1, total: 3 });
    items = finishItem(items, 0, '/jobs/a', result({ vocals: '/jobs/a/v.flac' }));
    expect(items[0]).toMatchObject({ status: 'done', outputDir: '/jobs/a' });
    expect(firstPending(items)).toBe(1);
    expect(queuePosition(items)).toEqual({ current: 2, total: 3 });
  });

  it('ignores progress when nothing runs', () => {
    expect(progressItem(three, { stage: 'separate', pct: 10 })).toBe(three);
  });

  it('cancels the rest, drops the cancelled and counts the end position', () => {
    const items = cancelRest(startItem(finishItem(three, 0, '/j', result({})), 1, 5));
    expect(items.map((i) => i.status)).toEqual(['done', 'cancelled', 'cancelled']);
    expect(dropCancelled(items).map((i) => i.path)).toEqual(['/m/a.mp3']);
    expect(queuePosition(items)).toEqual({ current: 3, total: 3 });
    expect(firstPending(items)).toBeNull();
  });

  it('requeues a running song that lost its start, and every unfinished song on a new start', () => {
    const running = startItem(three, 1, 5);
    expect(requeueRunning(running)[1]).toEqual({ path: '/m/b.mp3', model: 'quality', status: 'pending' });
    const mixed: QueueItem[] = [
      { path: '/a', model: 'fast', status: 'done', outputDir: '/j' },
      { path: '/b', model: 'fast', status: 'error', error: 'boom', pct: 12 },
      { path: '/c', model: 'fast', status: 'cancelled' },
    ];
    expect(requeueUnfinished(mixed).map((i) => [i.status, i.error])).toEqual([
      ['done', undefined],
      ['pending', undefined],
      ['pending', undefined],
    ]);
  });

  it('removes by exact path', () => {
    expect(removeItem(three, '/M/A.MP3')).toHaveLength(3);
    expect(removeItem(three, '/m/a.mp3').map((i) => i.path)).toEqual(['/m/b.mp3', '/m/c.mp3']);
  });
});

describe('goal and quality changes', () => {
  const items: QueueItem[] = [
    { path: '/a', model: 'fast', status: 'pending' },
    { path: '/b', model: 'hybrid', status: 'pending' },
    { path: '/c', model: 'sing', status: 'pending' },
    { path: '/d', model: 'fast', status: 'done' },
  ];

  it('retargets pending items only, keeping their level', () => {
    expect(retargetPending(items, 6).map((i) => i.model)).toEqual(['six', 'six_max', 'six_premium', 'fast']);
    expect(retargetItem(items, '/b', 2).map((i) => i.model)).toEqual(['fast', 'roformer', 'sing', 'fast']);
    expect(retargetItem(items, '/d', 2).map((i) => i.model)).toEqual(['fast', 'hybrid', 'sing', 'fast']);
  });

  it('changes the level only where the goal offers one', () => {
    expect(requalifyPending(items, 'max').map((i) => i.model)).toEqual(['hybrid', 'hybrid', 'sing', 'fast']);
  });

  it('reports the first pending song the engine cannot run', () => {
    const tools = { karaokeModel: false };
    expect(queueRequirement(items, tools)).toBe(
      'Acompañamiento vocal necesita el modelo de coros. Elige otro tipo de separación mientras lo instalas.',
    );
    expect(queueRequirement(items.slice(0, 2), tools)).toBeNull();
  });
});

describe('queue texts', () => {
  it('summarises the mix by label in order of first appearance', () => {
    const items = newItems(['/a', '/b'], 'fast').concat(newItems(['/c'], 'kit_dj'), newItems(['/d'], 'hybrid'));
    expect(mixSummary(items)).toBe('3 × Separación estándar · 1 × Ziz UZ');
  });

  it.each<[QueueItem['status'][], string]>([
    [['done'], '1 lista'],
    [['done', 'done', 'running', 'pending', 'pending', 'error'], '2 listas · 1 en curso · 2 en espera · 1 con error'],
    [['cancelled'], ''],
    [[], ''],
  ])('counts %j as %j', (statuses, text) => {
    expect(queueCounts(statuses.map((status) => ({ status })))).toBe(text);
  });

  it.each<[QueueItem, string]>([
    [{ path: '/a', model: 'fast', status: 'error' }, 'No se pudo separar'],
    [{ path: '/a', model: 'fast', status: 'cancelled' }, 'Cancelada'],
    [{ path: '/a', model: 'fast', status: 'done', result: result({ vocals: '/v', drums: '' }) }, 'Lista · 1 pista'],
    [{ path: '/a', model: 'fast', status: 'done', result: result({ vocals: '/v', drums: '/d' }) }, 'Lista · 2 pistas'],
    [{ path: '/a', model: 'fast', status: 'done' }, 'Lista'],
    [{ path: '/a', model: 'fast', status: 'pending' }, 'En espera'],
    [{ path: '/a', model: 'fast', status: 'running' }, 'En espera'],
  ])('status text of %j', (item, text) => {
    expect(itemStatusText(item)).toBe(text);
  });

  it('writes positions, the intro and the ready notice', () => {
    expect(positionText({ current: 2, total: 5 })).toBe('Canción 2 de 5');
    expect(queuePillText({ current: 2, total: 5 }, 37.5)).toBe('Separando 2 de 5 · 38 %');
    expect(queueIntro(4)).toBe('Se separarán 4 canciones, cada una con su tipo de separación.');
    expect(readyNoticeText('C:\\Music\\Mi tema.final.mp3')).toBe('«Mi tema.final» lista');
  });

  it.each<[QueueItem[], string, boolean, string | null]>([
    [
      [
        { path: '/m/a.mp3', model: 'fast', status: 'done' },
        { path: '/m/name.mp3', model: 'fast', status: 'error', error: 'text' },
        { path: '/m/c.mp3', model: 'fast', status: 'cancelled' },
      ],
      '1 de 3 canciones listas. Falló: name.mp3 (La separación no pudo completarse). Canceladas: 1.',
      true,
      'name.mp3: text',
    ],
    [
      [
        { path: '/m/a.mp3', model: 'fast', status: 'error' },
        { path: '/m/b.mp3', model: 'fast', status: 'error', error: '[mp3float @ 0x5] Header missing\nLast message repeated 18 times' },
        { path: '/m/c.mp3', model: 'fast', status: 'error', error: 'No queda espacio en el disco «/m».' },
      ],
      '0 de 3 canciones listas. Fallaron: a.mp3 (error desconocido); b.mp3 (No se pudo leer el audio: el archivo está dañado o no es un archivo de audio); c.mp3 (No queda espacio en el disco «/m»)',
      true,
      'b.mp3: [mp3float @ 0x5] Header missing\nLast message repeated 18 times',
    ],
    [
      [
        { path: '/m/a.mp3', model: 'fast', status: 'done' },
        { path: '/m/b.mp3', model: 'fast', status: 'cancelled' },
      ],
      '1 de 2 canciones listas. Canceladas: 1.',
      false,
      null,
    ],
    [[{ path: '/m/a.mp3', model: 'fast', status: 'done' }], '1 de 1 canciones listas.', false, null],
  ])('summary %#: short causes, the worker\'s words apart', (items, text, failed, detail) => {
    expect(queueSummary(items)).toEqual({ text, failed, detail });
  });
});
