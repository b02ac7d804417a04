// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import type { AiJob, AssistantPill } from '../queue/assistant';
import type { QueueItem } from '../queue/queue';
import type { ProfileId } from '../domain/profiles';
import { stagesFor } from '../progress/stages';
import { pillAction, pillExpiryDelay, ringDash } from './pill';
import { laneState, silenceSuffix } from './processing';
import { blockingMessage, layoutOf, qualityChoice, startLabel, statusLine } from './separateText';

const pill = (kind: AssistantPill['kind']): AssistantPill =>
  kind === 'running'
    ? { kind, jobId: 'j', pct: 10, text: '', title: '', label: '' }
    : kind === 'done'
      ? { kind, jobId: 'j', text: '', action: 'Abrir', title: '', label: '' }
      : { kind, jobId: 'j', text: '', title: '', label: '' };

describe('assistant pill', () => {
  it.each([
    ['done', { kind: 'open', jobId: 'j', dismiss: true }],
    ['running', { kind: 'focus', jobId: 'j', dismiss: false }],
    ['failed', { kind: 'focus', jobId: 'j', dismiss: true }],
  ] as const)('a click on a %s pill', (kind, action) => {
    expect(pillAction(pill(kind))).toEqual(action);
  });

  function job(patch: Partial<AiJob>): AiJob {
    return {
      jobId: 'j',
      requester: 'Claude',
      path: '/m/a.mp3',
      model: 'fast',
      format: 'wav',
      outputDir: '',
      stems: {},
      status: 'done',
      pct: 100,
      stage: 'finished',
      statusText: '',
      startedAt: 0,
      finishedAt: 0,
      seenAt: null,
      cancelling: false,
      error: '',
      failedStage: null,
      pillDismissed: false,
      ...patch,
    };
  }

  it('arms the expiry for the next seen pill only', () => {
    const now = 1_000_000;
    expect(pillExpiryDelay([job({ seenAt: now - 1000 })], now)).toBe(299_000);
    expect(pillExpiryDelay([job({ seenAt: now - 1000 }), job({ seenAt: now - 200_000 })], now)).toBe(100_000);
    // Never seen: it stays until seen or dismissed, with no timer.
    expect(pillExpiryDelay([job({ seenAt: null })], now)).toBeNull();
    expect(pillExpiryDelay([job({ seenAt: now, pillDismissed: true })], now)).toBeNull();
    expect(pillExpiryDelay([job({ seenAt: now - 300_000 })], now)).toBeNull();
    expect(pillExpiryDelay([job({ status: 'running', seenAt: now })], now)).toBeNull();
  });

  it.each([
    [40, '15.1 37.7'], // 2π × 6 = 37.70, and 40 % of it 15.08
    [0, '0.0 37.7'],
    [150, '37.7 37.7'],
    [-5, '0.0 37.7'],
  ])('draws the ring arc of %d %% as %j', (pct, dash) => {
    expect(ringDash(pct)).toBe(dash);
  });
});

describe('processing screen words', () => {
  it.each([
    ['fast', 0, 'vocals', 'waiting'],
    ['fast', 1, 'vocals', 'active'],
    ['fast', 1, 'guitar', 'waiting'],
    ['fast', 2, 'vocals', 'saving'],
    ['hybrid', 2, 'vocals', 'computed'],
    ['hybrid', 2, 'drums', 'active'],
    ['hybrid', 1, 'drums', 'waiting'],
  ])('%s at stage %i shows %s as %s', (profile, current, stem, state) => {
    expect(laneState(stagesFor(profile), current, stem)).toBe(state);
  });

  it.each([
    [9, ''],
    [10, ' · sin noticias hace 10 s'],
    [12, ' · sin noticias hace 12 s'],
  ])('after %i s of silence the status line ends %j', (seconds, suffix) => {
    expect(silenceSuffix(seconds)).toBe(suffix);
  });
});

describe('Separate screen words', () => {
  const item = (model: string, status: QueueItem['status'] = 'pending'): QueueItem => ({ path: `/m/${model}-${status}.mp3`, model, status });
  const view = {
    desktop: true,
    checking: false,
    inputPath: '/m/a.mp3',
    queueMode: false,
    unavailable: null,
    canStart: true,
    queue: [] as QueueItem[],
    pendingCount: 0,
    model: 'quality' as ProfileId,
    format: 'flac' as const,
  };

  it('leaves the quality unselected when the counted songs differ, and shows the note without any', () => {
    const mixed = [item('fast'), item('fast'), item('quality')];
    expect(qualityChoice({ ...view, queue: mixed }, 'multi')).toEqual({ shown: true, selected: null });
    expect(qualityChoice({ ...view, queue: [item('roformer'), item('sing'), item('kit_dj')] }, 'multi')).toEqual({ shown: false, selected: null });
    // In a queue run only the waiting songs count.
    expect(qualityChoice({ ...view, queue: [item('quality', 'done'), item('fast')] }, 'queue')).toEqual({ shown: true, selected: 'fast' });
    expect(qualityChoice({ ...view, model: 'max' }, 'single')).toEqual({ shown: true, selected: null });
  });

  it('names the start button and the status line by layout', () => {
    const started = [item('fast', 'done'), item('fast')];
    expect(layoutOf({ queue: started })).toBe('queue');
    expect(startLabel({ ...view, queue: started, pendingCount: 1 }, 'queue')).toBe('Separar 1 canción');
    expect(startLabel({ ...view, model: 'six' }, 'single')).toBe('Separar 6 pistas');
    expect(statusLine({ ...view, model: 'roformer', format: 'mp3' }, 'single')).toBe(
      'MP3 comprime con pérdida. Elige FLAC o WAV para conservar los 24 bits.',
    );
    expect(statusLine({ ...view, model: 'roformer', format: 'mp3', queue: [item('roformer'), item('fast')] }, 'multi')).toBe(
      'Se separarán 2 canciones, cada una con su tipo de separación. Se procesan en este equipo, una tras otra.',
    );
    expect(blockingMessage({ ...view, desktop: false })).toBe('Abre la aplicación de escritorio para separar.');
    expect(blockingMessage({ ...view, canStart: false })).toBe('El equipo no está listo. Revisa su estado en la parte superior.');
    expect(blockingMessage({ ...view, inputPath: '' })).toBe('Primero elige una canción.');
  });
});
