// SPDX-License-Identifier: MIT
// The separation queue: songs the user added together, run one after another,
// each with its own profile. Every operation returns a new list.
import type { Analysis, SeparationProgress, ToolCheck } from '../bridge/ipc';
import { findProfile, goalHasChoice, goalOf, profileFor, retarget, type GoalId, type QualityId } from '../domain/profiles';
import { unavailableReason } from '../domain/tools';
import { shownFileName, shownSongName } from '../domain/media';
import { mergePct } from '../progress/stages';
import { failureCause } from '../progress/failure';
import { friendlyMessage } from '../progress/friendly';

export type QueueStatus = 'pending' | 'running' | 'done' | 'error' | 'cancelled';

export interface QueueResult {
  outputDir: string;
  stems: Record<string, string>;
  model: string;
  format: string;
  analysis: Analysis | null;
  singTrack: string | null;
}

export interface QueueItem {
  path: string;
  /** Profile id of this song. */
  model: string;
  status: QueueStatus;
  pct?: number;
  stage?: string;
  statusText?: string;
  startedAt?: number;
  error?: string;
  outputDir?: string;
  result?: QueueResult;
}

export const PREPARING_TEXT = 'Preparando la separación…';

/** Trimmed, forward slashes, lower case: one song is queued once. */
export function queueKey(path: string): string {
  return path.trim().replace(/\\/g, '/').toLowerCase();
}

export function newItems(paths: readonly string[], model: string): QueueItem[] {
  return paths.map((path) => ({ path, model, status: 'pending' }));
}

function freshPaths(existing: readonly QueueItem[], paths: readonly string[]): string[] {
  const seen = new Set(existing.map((item) => queueKey(item.path)));
  const kept: string[] = [];
  for (const path of paths) {
    const key = queueKey(path);
    if (key === '' || seen.has(key)) continue;
    seen.add(key);
    kept.push(path);
  }
  return kept;
}

function asPending(item: QueueItem): QueueItem {
  return { path: item.path, model: item.model, status: 'pending' };
}

/** Adding to a queue that has not started: earlier items go back to a clean `pending`. */
export function addToFreshQueue(items: readonly QueueItem[], paths: readonly string[], model: string): QueueItem[] {
  return [...items.map(asPending), ...newItems(freshPaths(items, paths), model)];
}

/** Adding to a started queue: only new songs are appended; the rest is untouched. */
export function addToStartedQueue(items: readonly QueueItem[], paths: readonly string[], model: string): readonly QueueItem[] {
  const fresh = freshPaths(items, paths);
  return fresh.length === 0 ? items : [...items, ...newItems(fresh, model)];
}

export function queueStarted(items: readonly QueueItem[]): boolean {
  return items.some((item) => item.status !== 'pending');
}

export function addToQueue(items: readonly QueueItem[], paths: readonly string[], model: string): readonly QueueItem[] {
  return queueStarted(items) ? addToStartedQueue(items, paths, model) : addToFreshQueue(items, paths, model);
}

export function removeItem(items: readonly QueueItem[], path: string): QueueItem[] {
  return items.filter((item) => item.path !== path);
}

export function patchItem(items: readonly QueueItem[], index: number, patch: Partial<QueueItem>): QueueItem[] {
  return items.map((item, i) => (i === index ? { ...item, ...patch } : item));
}

export function startItem(items: readonly QueueItem[], index: number, now: number): QueueItem[] {
  return items.map((item, i) => {
    if (i !== index) return item;
    const { error: _dropped, ...rest } = item;
    return { ...rest, status: 'running', pct: 0, stage: 'init', statusText: PREPARING_TEXT, startedAt: now };
  });
}

type ProgressEvent = Pick<SeparationProgress, 'stage' | 'pct'> & { message?: string | null };

/** A progress event applied to the running item, if any. */
export function progressItem(items: readonly QueueItem[], event: ProgressEvent): readonly QueueItem[] {
  const index = items.findIndex((item) => item.status === 'running');
  if (index < 0) return items;
  return items.map((item, i) => {
    if (i !== index) return item;
    const next: QueueItem = { ...item, pct: mergePct(item.pct ?? 0, event.pct), stage: event.stage };
    if (typeof event.message === 'string' && event.message !== '') next.statusText = friendlyMessage(event.message);
    return next;
  });
}

export function finishItem(items: readonly QueueItem[], index: number, outputDir: string, result: QueueResult): QueueItem[] {
  return items.map((item, i) => {
    if (i !== index) return item;
    const { error: _dropped, ...rest } = item;
    return { ...rest, status: 'done', outputDir, result };
  });
}

export function failItem(items: readonly QueueItem[], index: number, error: string): QueueItem[] {
  return patchItem(items, index, { status: 'error', error });
}

export function cancelItem(items: readonly QueueItem[], index: number): QueueItem[] {
  return patchItem(items, index, { status: 'cancelled' });
}

/** The user cancels the queue: everything still to run becomes `cancelled`. */
export function cancelRest(items: readonly QueueItem[]): QueueItem[] {
  return items.map((item) =>
    item.status === 'pending' || item.status === 'running' ? { ...item, status: 'cancelled' } : item,
  );
}

export function dropCancelled(items: readonly QueueItem[]): QueueItem[] {
  return items.filter((item) => item.status !== 'cancelled');
}

function requeue(item: QueueItem): QueueItem {
  const { error: _e, pct: _p, stage: _s, statusText: _t, startedAt: _a, ...rest } = item;
  return { ...rest, status: 'pending' };
}

/** A start refused for an account reason puts the running song back in line. */
export function requeueRunning(items: readonly QueueItem[]): QueueItem[] {
  return items.map((item) => (item.status === 'running' ? requeue(item) : item));
}

/** Starting the queue again: every song that is not done waits once more. */
export function requeueUnfinished(items: readonly QueueItem[]): QueueItem[] {
  return items.map((item) => (item.status === 'done' ? item : requeue(item)));
}

export function firstPending(items: readonly QueueItem[]): number | null {
  const index = items.findIndex((item) => item.status === 'pending');
  return index < 0 ? null : index;
}

export function runningItem(items: readonly QueueItem[]): QueueItem | null {
  return items.find((item) => item.status === 'running') ?? null;
}

export interface QueuePosition {
  current: number;
  total: number;
}

export function queuePosition(items: readonly QueueItem[]): QueuePosition {
  const running = items.findIndex((item) => item.status === 'running');
  const pending = items.findIndex((item) => item.status === 'pending');
  const current = running >= 0 ? running + 1 : pending >= 0 ? pending + 1 : items.length;
  return { current, total: items.length };
}

/** One pending song moves to another goal, keeping its quality level. */
export function retargetItem(items: readonly QueueItem[], path: string, goal: GoalId): QueueItem[] {
  return items.map((item) =>
    item.path === path && item.status === 'pending' ? { ...item, model: retarget(item.model, goal) } : item,
  );
}

export function retargetPending(items: readonly QueueItem[], goal: GoalId): QueueItem[] {
  return items.map((item) => (item.status === 'pending' ? { ...item, model: retarget(item.model, goal) } : item));
}

/** A new quality level for the pending songs whose goal offers a choice. */
export function requalifyPending(items: readonly QueueItem[], level: QualityId): QueueItem[] {
  return items.map((item) => {
    if (item.status !== 'pending') return item;
    const { goal } = goalOf(item.model);
    return goalHasChoice(goal) ? { ...item, model: profileFor(goal, level) } : item;
  });
}

/** The first pending song the engine cannot run, as its refusal text. */
export function queueRequirement(items: readonly QueueItem[], tools: Partial<ToolCheck> | null | undefined): string | null {
  for (const item of items) {
    if (item.status !== 'pending') continue;
    const reason = unavailableReason(item.model, tools);
    if (reason) return reason;
  }
  return null;
}

// Texts

/** "2 × Separación estándar · 1 × Ziz UZ", profiles sharing a label counted together. */
export function mixSummary(items: readonly QueueItem[]): string {
  const counts = new Map<string, number>();
  for (const item of items) {
    const label = findProfile(item.model).label;
    counts.set(label, (counts.get(label) ?? 0) + 1);
  }
  return [...counts].map(([label, count]) => `${count} × ${label}`).join(' · ');
}

/** Counts by state over anything with a status; cancelled ones are not counted. */
export function queueCounts(entries: readonly { status: string }[]): string {
  const count = (status: string): number => entries.filter((entry) => entry.status === status).length;
  const done = count('done');
  const parts = [
    done > 0 ? `${done} ${done === 1 ? 'lista' : 'listas'}` : '',
    count('running') > 0 ? `${count('running')} en curso` : '',
    count('pending') > 0 ? `${count('pending')} en espera` : '',
    count('error') > 0 ? `${count('error')} con error` : '',
  ];
  return parts.filter((part) => part !== '').join(' · ');
}

function stemFileCount(stems: Readonly<Record<string, string>> | undefined): number {
  return Object.values(stems ?? {}).filter((path) => typeof path === 'string' && path !== '').length;
}

export function itemStatusText(item: QueueItem): string {
  switch (item.status) {
    case 'error':
      return 'No se pudo separar';
    case 'cancelled':
      return 'Cancelada';
    case 'done': {
      const n = stemFileCount(item.result?.stems);
      if (n === 0) return 'Lista';
      return `Lista · ${n} ${n === 1 ? 'pista' : 'pistas'}`;
    }
    default:
      return 'En espera';
  }
}

export function positionText({ current, total }: QueuePosition): string {
  return `Canción ${current} de ${total}`;
}

/** The top bar's queue button. */
export function queuePillText(position: QueuePosition, pct: number): string {
  return `${queuePillName(position)} · ${Math.round(pct)} %`;
}

/** The queue button's name: the song it is at, without the percentage that changes all the time. */
export function queuePillName({ current, total }: QueuePosition): string {
  return `Separando ${current} de ${total}`;
}

export function queueIntro(n: number): string {
  return `Se separarán ${n} canciones, cada una con su tipo de separación.`;
}

export function readyNoticeText(path: string): string {
  return `«${shownSongName(path)}» lista`;
}

export interface QueueSummary {
  text: string;
  failed: boolean;
  /** The failed songs' own error texts, one line each, for the alert's details. */
  detail: string | null;
}

/** The end-of-queue summary, over the whole list including cancelled songs. */
export function queueSummary(items: readonly QueueItem[]): QueueSummary {
  const done = items.filter((item) => item.status === 'done').length;
  const failed = items.filter((item) => item.status === 'error');
  const cancelled = items.filter((item) => item.status === 'cancelled').length;
  let text = `${done} de ${items.length} canciones listas.`;
  if (failed.length > 0) {
    // Each song's short cause; the worker's own words go to the details.
    const cause = (error: string | undefined) => (error ? failureCause(error).text.replace(/\.$/, '') : 'error desconocido');
    const list = failed.map((item) => `${shownFileName(item.path)} (${cause(item.error)})`).join('; ');
    text += ` ${failed.length === 1 ? 'Falló' : 'Fallaron'}: ${list}`;
  }
  if (cancelled > 0) text += `${failed.length > 0 ? '.' : ''} Canceladas: ${cancelled}.`;
  const details = failed.filter((item) => failureCause(item.error ?? '').detail !== null);
  const detail = details.length > 0 ? details.map((item) => `${shownFileName(item.path)}: ${item.error}`).join('\n') : null;
  return { text, failed: failed.length > 0, detail };
}
