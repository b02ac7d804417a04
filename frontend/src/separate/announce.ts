// SPDX-License-Identifier: MIT
// What the separation's status region says to assistive technology: the
// stage of the job the processing screen follows, as it changes, a fallback
// the worker announces on the way, the end of each song of a queue, and how
// the job ended. Never the percentage, which changes all the time; a failure
// is the root's alert, not this.
//
// Each announcement is a new element of the region: a text rewritten in
// place reaches some screen readers (WebKitGTK's) as no event at all.
import { CANCELLED_TEXT, FINISHED_TEXT, QUEUE_DONE_TEXT } from '../controllers/SeparationController';
import { shownSongName } from '../domain/media';
import { stageIndex, stagesFor } from '../progress/stages';
import { positionText, queuePosition, type QueueItem } from '../queue/queue';

export interface AnnounceInputs {
  running: boolean;
  cancelling: boolean;
  queueOn: boolean;
  activeModel: string;
  stage: string;
  pct: number;
  statusText: string;
  queue: readonly QueueItem[];
  /** The fallback the running job's worker announced last. */
  workerNotice: string | null;
}

export const STOPPING_TEXT = 'Deteniendo la separación.';
export const FINISHED_ANNOUNCEMENT = `Separación terminada. ${FINISHED_TEXT}`;

/** The state's part of what is said: `following`, the processing screen shows the running job. */
export function separationAnnouncement(s: AnnounceInputs, following: boolean): string {
  if (s.running) {
    if (s.cancelling) return STOPPING_TEXT;
    if (!following) return '';
    const stages = stagesFor(s.activeModel);
    const current = stageIndex(stages, s.stage, s.pct);
    const step = `Etapa ${current + 1} de ${stages.length}: ${stages[current]?.label ?? ''}.`;
    return s.queueOn ? `${positionText(queuePosition(s.queue))}. ${step}` : step;
  }
  if (s.statusText === FINISHED_TEXT) return FINISHED_ANNOUNCEMENT;
  if (s.statusText === CANCELLED_TEXT || s.statusText === QUEUE_DONE_TEXT) return s.statusText;
  return '';
}

/**
 * Whether a said text leads what is said with it: an end (a job's, a song's,
 * the queue's) or a fallback comes before the screen an end brings; a stage
 * under way or a stop asked for comes after the screen it opens.
 */
export function tellsAnEnd(text: string): boolean {
  return !text.includes('Etapa ') && text !== STOPPING_TEXT;
}

/** A queue song that ended, said with its place in the queue. */
export function songEndText(item: QueueItem, index: number, total: number): string {
  const place = positionText({ current: index + 1, total });
  const name = shownSongName(item.path);
  return item.status === 'done' ? `${place} lista: «${name}».` : `${place} no se pudo separar: «${name}».`;
}

/** What the region took from the state last time: only a change is said. */
export interface Heard {
  status: string;
  queue: readonly QueueItem[];
  notice: string | null;
}

export const NOTHING_HEARD: Heard = { status: '', queue: [], notice: null };

/**
 * What is said as the state moves on from what was `heard`, in order: the
 * queue songs that ended since, the running job's stage or end, and a new
 * fallback notice of the followed job.
 */
export function nextAnnouncements(heard: Heard, s: AnnounceInputs, following: boolean): { heard: Heard; said: string[] } {
  const said: string[] = [];
  s.queue.forEach((item, index) => {
    if (item.status !== 'done' && item.status !== 'error') return;
    const before = heard.queue.find((old) => old.path === item.path);
    if (before && before.status !== item.status && (before.status === 'running' || before.status === 'pending')) {
      said.push(songEndText(item, index, s.queue.length));
    }
  });
  const status = separationAnnouncement(s, following);
  if (status !== '' && status !== heard.status) said.push(status);
  if (following && s.workerNotice !== null && s.workerNotice !== heard.notice) said.push(s.workerNotice);
  return { heard: { status, queue: s.queue, notice: s.workerNotice }, said };
}

export interface Announcement {
  id: number;
  text: string;
  /** When it was said, in ms. */
  at: number;
}

/**
 * How long a said text stays in the region once a newer one came: long
 * enough for a screen reader that is still speaking to read it, so that two
 * texts said in quick succession are both heard.
 */
export const KEEP_SAID_MS = 8000;
const KEPT_AT_MOST = 6;

/** The region's texts once `texts` are said at `now`; `firstId` numbers the new ones. */
export function withSaid(kept: readonly Announcement[], texts: readonly string[], now: number, firstId: number): Announcement[] {
  const recent = kept.filter((announcement) => now - announcement.at < KEEP_SAID_MS);
  const added = texts.map((text, i) => ({ id: firstId + i, text, at: now }));
  return [...recent, ...added].slice(-Math.max(KEPT_AT_MOST, added.length));
}
