// SPDX-License-Identifier: MIT
// Separations an AI assistant started. The page learns of them only from
// `separation-progress` events that carry `ai`, and follows each to its end.
import type { AiDetails, SeparationProgress } from '../bridge/ipc';
import { findProfile, knownProfileOr, profileStems } from '../domain/profiles';
import { baseName, shownSongName } from '../domain/media';
import { mergePct, stageIndex, stagesFor } from '../progress/stages';
import { friendlyMessage } from '../progress/friendly';
import { shortEta } from '../progress/eta';
import { PREPARING_TEXT, queueCounts, type QueueItem } from './queue';

export type AiJobStatus = 'running' | 'done' | 'error' | 'cancelled';

export interface AiJob {
  jobId: string;
  requester: string;
  path: string;
  model: string;
  format: string;
  outputDir: string;
  stems: Record<string, string>;
  status: AiJobStatus;
  pct: number;
  stage: string;
  statusText: string;
  startedAt: number;
  finishedAt: number | null;
  seenAt: number | null;
  cancelling: boolean;
  error: string;
  failedStage: number | null;
  pillDismissed: boolean;
}

export const DEFAULT_REQUESTER = 'Tu IA';
export const JOB_FAILED_TEXT = 'La separación no pudo completarse.';
/** How long a finished job's pill stays once the user has seen it. */
export const PILL_VISIBLE_MS = 300_000;

type AssistantEvent = SeparationProgress & { ai: AiDetails };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function isAssistantEvent(payload: Partial<SeparationProgress> | null | undefined): payload is AssistantEvent {
  return !!payload && typeof payload.jobId === 'string' && payload.jobId !== '' && isObject(payload.ai);
}

export function requesterLabel(ai: AiDetails | null | undefined): string {
  return text(ai?.requester).trim() || DEFAULT_REQUESTER;
}

export function chipText(requester: string): string {
  return `Pedido por ${requester}`;
}

export function songTitle(job: Pick<AiJob, 'path'>): string {
  return shownSongName(job.path);
}

export function cardElementId(jobId: string): string {
  return `ai-job-${jobId}`;
}

function newJob(event: AssistantEvent, now: number): AiJob {
  const { ai } = event;
  return {
    jobId: event.jobId,
    requester: requesterLabel(ai),
    path: text(ai.input),
    model: knownProfileOr(text(ai.profile)),
    format: text(ai.format),
    outputDir: text(ai.outputDir),
    stems: {},
    status: 'running',
    pct: 0,
    stage: 'init',
    statusText: PREPARING_TEXT,
    startedAt: now,
    finishedAt: null,
    seenAt: null,
    cancelling: false,
    error: '',
    failedStage: null,
    pillDismissed: false,
  };
}

function stemMap(value: unknown): Record<string, string> {
  const copy: Record<string, string> = {};
  if (!isObject(value)) return copy;
  for (const [id, path] of Object.entries(value)) if (typeof path === 'string') copy[id] = path;
  return copy;
}

/**
 * One `separation-progress` event applied to the assistant jobs. Returns the
 * same list when the event is not an assistant's or its job already ended.
 */
export function applyAiEvent(
  jobs: readonly AiJob[],
  payload: Partial<SeparationProgress> | null | undefined,
  now: number,
  inView: boolean,
): readonly AiJob[] {
  if (!isAssistantEvent(payload)) return jobs;
  let list = [...jobs];
  let index = list.findIndex((job) => job.jobId === payload.jobId);
  if (index < 0) {
    const job = newJob(payload, now);
    const retryOf = text(payload.ai.retryOf);
    const replaced = retryOf === '' ? -1 : list.findIndex((j) => j.jobId === retryOf);
    if (replaced >= 0) {
      list[replaced] = job;
      index = replaced;
    } else {
      list.push(job);
      index = list.length - 1;
    }
  }
  const job = list[index] as AiJob;
  // Final states never change again.
  if (job.status !== 'running') return jobs;
  const next: AiJob = { ...job };
  const outputDir = text(payload.ai.outputDir);
  if (outputDir !== '') next.outputDir = outputDir;
  if (payload.stems !== undefined && payload.stems !== null) next.stems = stemMap(payload.stems);
  switch (payload.stage) {
    case 'finished':
      Object.assign(next, { status: 'done', pct: 100, stage: 'finished', finishedAt: now, seenAt: inView ? now : null, cancelling: false });
      break;
    case 'error':
      Object.assign(next, {
        status: 'error',
        error: text(payload.error) || JOB_FAILED_TEXT,
        failedStage: stageIndex(stagesFor(job.model), job.stage, job.pct),
        finishedAt: now,
        cancelling: false,
      });
      break;
    case 'cancelled':
      Object.assign(next, { status: 'cancelled', finishedAt: now, cancelling: false });
      break;
    default: {
      const message = text(payload.message);
      next.pct = mergePct(job.pct, payload.pct);
      next.stage = text(payload.stage);
      next.statusText = message !== '' ? friendlyMessage(message) : job.statusText;
    }
  }
  list[index] = next;
  return list;
}

/** The window came into view: finished jobs count as seen from now. */
export function markSeen(jobs: readonly AiJob[], now: number): readonly AiJob[] {
  if (!jobs.some((job) => job.status === 'done' && job.seenAt === null)) return jobs;
  return jobs.map((job) => (job.status === 'done' && job.seenAt === null ? { ...job, seenAt: now } : job));
}

function patchJob(jobs: readonly AiJob[], jobId: string, patch: Partial<AiJob>): AiJob[] {
  return jobs.map((job) => (job.jobId === jobId ? { ...job, ...patch } : job));
}

export function dismissPill(jobs: readonly AiJob[], jobId: string): AiJob[] {
  return patchJob(jobs, jobId, { pillDismissed: true });
}

export function setCancelling(jobs: readonly AiJob[], jobId: string, cancelling: boolean): AiJob[] {
  return patchJob(jobs, jobId, { cancelling });
}

export function removeJob(jobs: readonly AiJob[], jobId: string): AiJob[] {
  return jobs.filter((job) => job.jobId !== jobId);
}

/** Keeps only the jobs still running. */
export function clearJobs(jobs: readonly AiJob[]): AiJob[] {
  return jobs.filter((job) => job.status === 'running');
}

export type CardAction = 'cancel' | 'open' | 'folder' | 'retry' | 'remove';
export type CardStageState = 'done' | 'now' | 'next' | 'fail';

export interface AssistantCard {
  id: string;
  chip: string;
  title: string;
  state: AiJobStatus;
  detail: string;
  label: string;
  kicker: string;
  stageLabel: string;
  statusText: string;
  pct: number;
  remaining: string;
  stages: { label: string; state: CardStageState }[];
  line: string;
  stems: string[];
  actions: CardAction[];
}

/** The folder that holds the job's output folder, by name. */
function parentFolderName(outputDir: string): string {
  const trimmed = outputDir.replace(/[/\\]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return cut < 0 ? '' : baseName(trimmed.slice(0, cut));
}

const STATE_WORDS: Record<AiJobStatus, string> = {
  running: 'en curso',
  done: 'lista',
  error: 'falló',
  cancelled: 'cancelada',
};

/** The failure as a clause: trailing dots gone, a capital lowered unless an acronym starts it. */
function errorClause(error: string): string {
  const clause = (error.trim() || 'la separación no pudo completarse').replace(/[.\s]+$/, '');
  if (/^\p{Lu}\p{Ll}/u.test(clause)) {
    const first = String.fromCodePoint(clause.codePointAt(0) as number);
    return first.toLocaleLowerCase('es') + clause.slice(first.length);
  }
  return clause;
}

function cardLine(job: AiJob, title: string): string {
  switch (job.status) {
    case 'done':
      return `${job.requester} terminó «${title}»`;
    case 'cancelled':
      return 'Separación cancelada. No se guardó ninguna pista.';
    case 'error':
      return `No se pudo separar: ${errorClause(job.error)}. No se guardó ninguna pista.`;
    default:
      return '';
  }
}

const ACTIONS: Record<AiJobStatus, CardAction[]> = {
  running: ['cancel'],
  done: ['open', 'folder'],
  error: ['retry', 'remove'],
  cancelled: ['retry', 'remove'],
};

export function assistantCard(job: AiJob, now: number): AssistantCard {
  const stages = stagesFor(job.model);
  const n = stages.length;
  const p =
    job.status === 'error' ? (job.failedStage ?? 0) : job.status === 'done' ? n : stageIndex(stages, job.stage, job.pct);
  const q = Math.min(p, n - 1);
  const profile = findProfile(job.model);
  const title = songTitle(job);
  const chip = chipText(job.requester);
  const detail = [profile.label, `${profile.stems} pistas`, job.format.toUpperCase(), parentFolderName(job.outputDir)]
    .filter((part) => part !== '')
    .join(' · ');
  const own = profileStems(job.model).filter((id) => job.stems[id]);
  const others = Object.keys(job.stems).filter((id) => job.stems[id] && !(own as readonly string[]).includes(id));
  return {
    id: cardElementId(job.jobId),
    chip,
    title,
    state: job.status,
    detail,
    label: `${chip}: ${title}, ${STATE_WORDS[job.status]}`,
    kicker: `ETAPA ${q + 1} DE ${n}`,
    stageLabel: stages[q]?.label ?? '',
    statusText: job.statusText,
    pct: Math.round(job.pct),
    remaining: shortEta(job.pct, now - job.startedAt),
    stages: stages.map((stage, i) => {
      if (job.status === 'cancelled') return { label: stage.label, state: 'next' };
      if (job.status === 'error' && i === p) return { label: `${stage.label} · falló`, state: 'fail' };
      return { label: stage.label, state: i < p ? 'done' : i === p ? 'now' : 'next' };
    }),
    line: cardLine(job, title),
    stems: [...own, ...others],
    actions: ACTIONS[job.status],
  };
}

/** "COLA DE SEPARACIÓN · 1 LISTA · 2 EN ESPERA" over the queue and the jobs together. */
export function queueHeading(items: readonly QueueItem[], jobs: readonly AiJob[]): string {
  const counts = queueCounts([...items, ...jobs]);
  const heading = counts === '' ? 'COLA DE SEPARACIÓN' : `COLA DE SEPARACIÓN · ${counts}`;
  return heading.toLocaleUpperCase('es');
}

/** A finished job shows its pill until dismissed, and for five minutes once seen. */
export function pillVisible(job: AiJob, now: number): boolean {
  return job.status === 'done' && !job.pillDismissed && (job.seenAt === null || now - job.seenAt < PILL_VISIBLE_MS);
}

export type Screen = 'home' | 'processing' | 'studio' | 'history';

export type AssistantPill =
  | { kind: 'running'; jobId: string; pct: number; text: string; title: string; label: string }
  | { kind: 'done'; jobId: string; text: string; action: string; title: string; label: string }
  | { kind: 'failed'; jobId: string; text: string; title: string; label: string };

export function assistantPill(jobs: readonly AiJob[], screen: Screen, now: number): AssistantPill | null {
  // On the Separate screen the cards themselves are visible.
  if (screen === 'home') return null;
  const running = jobs.filter((job) => job.status === 'running').at(-1);
  if (running) {
    const pct = Math.round(running.pct);
    const text = `${running.requester} · ${pct} %`;
    const title = `Ver el pedido de ${running.requester} en la cola`;
    return { kind: 'running', jobId: running.jobId, pct, text, title, label: `${text}. ${title}` };
  }
  let latest: AiJob | null = null;
  for (const job of jobs) {
    const candidate = pillVisible(job, now) || (job.status === 'error' && !job.pillDismissed);
    if (candidate && (latest === null || (job.finishedAt ?? 0) > (latest.finishedAt ?? 0))) latest = job;
  }
  if (!latest) return null;
  const title = songTitle(latest);
  if (latest.status === 'done') {
    return {
      kind: 'done',
      jobId: latest.jobId,
      text: `${latest.requester} terminó`,
      action: 'Abrir',
      title: 'Abrir en el estudio',
      label: `${latest.requester} terminó «${title}». Abrir en el estudio`,
    };
  }
  return {
    kind: 'failed',
    jobId: latest.jobId,
    text: `${latest.requester} · no se pudo separar`,
    title: `Ver el pedido de ${latest.requester} en la cola`,
    label: `${latest.requester} · no se pudo separar «${title}». Ver el pedido en la cola`,
  };
}
