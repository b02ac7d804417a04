// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import type { SeparationProgress } from '../bridge/ipc';
import {
  applyAiEvent,
  assistantCard,
  assistantPill,
  cardElementId,
  clearJobs,
  dismissPill,
  isAssistantEvent,
  markSeen,
  pillVisible,
  queueHeading,
  removeJob,
  setCancelling,
  type AiJob,
} from './assistant';
import type { QueueItem } from './queue';

const event = (patch: Partial<SeparationProgress>): SeparationProgress => ({
  stage: 'separate',
  pct: 10,
  message: null,
  error: null,
  stems: null,
  manifest: null,
  raw: null,
  jobId: 'sep-1',
  ai: { requester: 'Claude', input: '/music/Mi tema.mp3', profile: 'quality', format: 'flac', outputDir: null, retryOf: null },
  ...patch,
});

function run(events: Partial<SeparationProgress>[], start: readonly AiJob[] = [], inView = true): readonly AiJob[] {
  return events.reduce<readonly AiJob[]>((jobs, patch, i) => applyAiEvent(jobs, event(patch), 1000 * (i + 1), inView), start);
}

describe('recognising assistant events', () => {
  it.each<[Partial<SeparationProgress>, boolean]>([
    [{}, true],
    [{ ai: undefined }, false],
    [{ jobId: '' }, false],
  ])('%j is an assistant event: %s', (patch, yes) => {
    expect(isAssistantEvent(event(patch))).toBe(yes);
    if (!yes) expect(run([patch])).toEqual([]);
  });
});

describe('applying events', () => {
  it('adds a job from its first event with the ai details', () => {
    const [job] = run([{ stage: 'init', pct: 0, message: 'Preparando la separación…', ai: { requester: '  ', input: '/m/a.mp3', profile: 'weird' } }]);
    expect(job).toMatchObject({
      jobId: 'sep-1',
      requester: 'Tu IA',
      path: '/m/a.mp3',
      model: 'quality',
      format: '',
      outputDir: '',
      status: 'running',
      pct: 0,
      stage: 'init',
      statusText: 'Preparando la separación…',
      startedAt: 1000,
    });
  });

  it('keeps the percentage from going back and the last text when a message is missing', () => {
    const [job] = run([
      { pct: 40, message: 'Cargando Demucs htdemucs' },
      { pct: 30, message: null },
    ]);
    expect(job).toMatchObject({ pct: 40, statusText: 'Cargando los modelos' });
  });

  it('finishes with stems and output folder, seen only when the window is in view', () => {
    const finished = { stage: 'finished', pct: 100, stems: { vocals: '/o/v.flac' }, ai: { outputDir: '/o' } };
    const [seen] = run([{ pct: 10 }, finished]);
    expect(seen).toMatchObject({ status: 'done', pct: 100, stage: 'finished', finishedAt: 2000, seenAt: 2000, outputDir: '/o', stems: { vocals: '/o/v.flac' } });
    const [unseen] = run([{ pct: 10 }, finished], [], false);
    expect(unseen?.seenAt).toBeNull();
  });

  it('changes nothing with any event after finished', () => {
    const done = run([{ pct: 50 }, { stage: 'finished', pct: 100 }]);
    for (const later of [{ stage: 'separate', pct: 20 }, { stage: 'error', error: 'x' }, { stage: 'cancelled' }]) {
      expect(applyAiEvent(done, event(later), 9999, true)).toBe(done);
    }
  });

  it('records the stage a job failed in, from its previous stage and percentage', () => {
    // hybrid at 60 %: "Separar instrumentos", index 2.
    const [job] = run([
      { pct: 60, ai: { profile: 'hybrid', input: '/m/a.mp3' } },
      { stage: 'error', error: null },
    ]);
    expect(job).toMatchObject({ status: 'error', error: 'La separación no pudo completarse.', failedStage: 2, finishedAt: 2000 });
  });

  it('puts a retry in the place of the job it retries, or at the end when that one is gone', () => {
    const jobs = run([{ jobId: 'a' }, { jobId: 'b' }, { jobId: 'a', stage: 'error', error: 'x' }]);
    const retry = { jobId: 'c', ai: { requester: 'Claude', retryOf: 'a' } };
    expect(run([retry], jobs).map((j) => j.jobId)).toEqual(['c', 'b']);
    expect(run([retry], removeJob(jobs, 'a')).map((j) => j.jobId)).toEqual(['b', 'c']);
  });

  it('adds a job straight into its final state when its first event is final', () => {
    expect(run([{ stage: 'cancelled' }])[0]).toMatchObject({ status: 'cancelled', finishedAt: 1000 });
  });
});

describe('list operations', () => {
  const jobs = run([{ jobId: 'a' }, { jobId: 'b' }, { jobId: 'a', stage: 'finished' }], [], false);

  it('marks finished jobs seen, dismisses pills, flags cancelling and clears all but running', () => {
    expect(markSeen(jobs, 7)[0]?.seenAt).toBe(7);
    expect(markSeen(markSeen(jobs, 7), 8)[0]?.seenAt).toBe(7);
    expect(dismissPill(jobs, 'a')[0]?.pillDismissed).toBe(true);
    expect(setCancelling(jobs, 'b', true)[1]?.cancelling).toBe(true);
    expect(clearJobs(jobs).map((j) => j.jobId)).toEqual(['b']);
    expect(cardElementId('sep-9')).toBe('ai-job-sep-9');
  });
});

const base: AiJob = {
  jobId: 'sep-1',
  requester: 'Claude',
  path: '/music/Mi tema.mp3',
  model: 'hybrid',
  format: 'flac',
  outputDir: '/Users/dj/Stems/mi-tema-123/',
  stems: {},
  status: 'running',
  pct: 60,
  stage: 'separate',
  statusText: 'Separando las pistas',
  startedAt: 0,
  finishedAt: null,
  seenAt: null,
  cancelling: false,
  error: '',
  failedStage: null,
  pillDismissed: false,
};

describe('assistantCard', () => {
  it('describes a running job', () => {
    const card = assistantCard(base, 60_000);
    expect(card).toMatchObject({
      id: 'ai-job-sep-1',
      chip: 'Pedido por Claude',
      title: 'Mi tema',
      detail: 'Separación estándar · 4 pistas · FLAC · Stems',
      label: 'Pedido por Claude: Mi tema, en curso',
      kicker: 'ETAPA 3 DE 4',
      stageLabel: 'Separar instrumentos',
      pct: 60,
      // 60 s on 60 %: 40 s left.
      remaining: 'menos de 1 min',
      line: '',
      actions: ['cancel'],
    });
    expect(card.stages.map((s) => s.state)).toEqual(['done', 'done', 'now', 'next']);
  });

  it('shows every stage done and the stems in profile order for a finished job', () => {
    const card = assistantCard(
      { ...base, status: 'done', pct: 100, stems: { extra: '/x', other: '/o', vocals: '/v', drums: '' } },
      0,
    );
    expect(card.kicker).toBe('ETAPA 4 DE 4');
    expect(card.stages.every((s) => s.state === 'done')).toBe(true);
    expect(card.stems).toEqual(['vocals', 'other', 'extra']);
    expect(card.line).toBe('Claude terminó «Mi tema»');
    expect(card.actions).toEqual(['open', 'folder']);
  });

  it.each([
    ['GPU sin memoria.', 'No se pudo separar: GPU sin memoria. No se guardó ninguna pista.'],
    ['Falta el modelo.', 'No se pudo separar: falta el modelo. No se guardó ninguna pista.'],
    ['Él no pudo...  ', 'No se pudo separar: él no pudo. No se guardó ninguna pista.'],
    ['', 'No se pudo separar: la separación no pudo completarse. No se guardó ninguna pista.'],
  ])('words the failure %j', (error, line) => {
    const card = assistantCard({ ...base, status: 'error', error, failedStage: 1 }, 0);
    expect(card.line).toBe(line);
    expect(card.stages.map((s) => [s.label, s.state])).toEqual([
      ['Preparar audio', 'done'],
      ['Aislar voz · falló', 'fail'],
      ['Separar instrumentos', 'next'],
      ['Guardar pistas', 'next'],
    ]);
    expect(card.actions).toEqual(['retry', 'remove']);
  });

  it('shows a cancelled job with every stage next', () => {
    const card = assistantCard({ ...base, status: 'cancelled', outputDir: 'plain' }, 0);
    expect(card.stages.every((s) => s.state === 'next')).toBe(true);
    expect(card.detail).toBe('Separación estándar · 4 pistas · FLAC');
    expect(card.line).toBe('Separación cancelada. No se guardó ninguna pista.');
  });
});

describe('queue heading', () => {
  it('counts the queue and the jobs together, in capitals', () => {
    const items: QueueItem[] = [{ path: '/a', model: 'fast', status: 'pending' }];
    expect(queueHeading([], [])).toBe('COLA DE SEPARACIÓN');
    expect(queueHeading(items, [base, { ...base, status: 'done' }])).toBe(
      'COLA DE SEPARACIÓN · 1 LISTA · 1 EN CURSO · 1 EN ESPERA',
    );
  });
});

describe('assistant pill', () => {
  const done: AiJob = { ...base, jobId: 'd', status: 'done', finishedAt: 100, seenAt: null };

  it('keeps a job finished while hidden until it is seen, then five more minutes', () => {
    expect(pillVisible(done, 10_000_000)).toBe(true);
    const seen = markSeen([done], 1000)[0] as AiJob;
    expect(pillVisible(seen, 1000 + 299_999)).toBe(true);
    expect(pillVisible(seen, 1000 + 300_000)).toBe(false);
  });

  it('shows nothing on the Separate screen', () => {
    expect(assistantPill([base], 'home', 0)).toBeNull();
  });

  it('shows the last running job first', () => {
    expect(assistantPill([done, base, { ...base, jobId: 'r2', requester: 'Codex', pct: 12.4 }], 'studio', 0)).toEqual({
      kind: 'running',
      jobId: 'r2',
      pct: 12,
      text: 'Codex · 12 %',
      title: 'Ver el pedido de Codex en la cola',
      label: 'Codex · 12 %. Ver el pedido de Codex en la cola',
    });
  });

  it('picks the latest finished or failed job, the earlier one on a tie', () => {
    const failed: AiJob = { ...base, jobId: 'f', status: 'error', finishedAt: 200 };
    expect(assistantPill([done, failed], 'studio', 0)).toMatchObject({
      kind: 'failed',
      jobId: 'f',
      text: 'Claude · no se pudo separar',
      label: 'Claude · no se pudo separar «Mi tema». Ver el pedido en la cola',
    });
    expect(assistantPill([done, { ...failed, finishedAt: 100 }], 'history', 0)).toEqual({
      kind: 'done',
      jobId: 'd',
      text: 'Claude terminó',
      action: 'Abrir',
      title: 'Abrir en el estudio',
      label: 'Claude terminó «Mi tema». Abrir en el estudio',
    });
    expect(assistantPill(dismissPill([done, failed], 'f'), 'studio', 0)?.jobId).toBe('d');
  });

  it('never shows a pill for a cancelled job', () => {
    expect(assistantPill([{ ...base, status: 'cancelled', finishedAt: 5 }], 'studio', 0)).toBeNull();
  });
});
