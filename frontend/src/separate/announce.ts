// SPDX-License-Identifier: MIT
// What the separation's status region says to assistive technology: the
// stage of the job the processing screen follows, as it changes, and how the
// job ended. Never the percentage, which changes all the time; a failure is
// the root's alert, not this.
import { CANCELLED_TEXT, FINISHED_TEXT, QUEUE_DONE_TEXT } from '../controllers/SeparationController';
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
}

export const STOPPING_TEXT = 'Deteniendo la separación.';
export const FINISHED_ANNOUNCEMENT = `Separación terminada. ${FINISHED_TEXT}`;

/** `following`: the processing screen shows the running job. */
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
