// SPDX-License-Identifier: MIT
// What a click on the assistant-job pill does, and when the next finished
// job's pill runs out.
import { useEffect, useReducer } from 'react';
import { monotonicNow } from '../common/time';
import { PILL_VISIBLE_MS, pillVisible, type AiJob, type AssistantPill } from '../queue/assistant';

export type PillAction =
  | { kind: 'open'; jobId: string; dismiss: true }
  | { kind: 'focus'; jobId: string; dismiss: boolean };

export function pillAction(pill: AssistantPill): PillAction {
  if (pill.kind === 'done') return { kind: 'open', jobId: pill.jobId, dismiss: true };
  return { kind: 'focus', jobId: pill.jobId, dismiss: pill.kind === 'failed' };
}

/** Milliseconds until the next seen pill expires, or none when no timer is needed. */
export function pillExpiryDelay(jobs: readonly AiJob[], now: number): number | null {
  let delay: number | null = null;
  for (const job of jobs) {
    if (!pillVisible(job, now) || job.seenAt === null) continue;
    const left = Math.max(0, job.seenAt + PILL_VISIBLE_MS - now);
    delay = delay === null ? left : Math.min(delay, left);
  }
  return delay;
}

/** Draws the caller again when the next seen pill runs out, so the pill goes away by itself. */
export function usePillExpiry(jobs: readonly AiJob[]): void {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const delay = pillExpiryDelay(jobs, monotonicNow());
    if (delay === null) return;
    const timer = setTimeout(redraw, delay);
    return () => clearTimeout(timer);
  }, [jobs]);
}

/** The arc of the 16 × 16 progress ring: dash length and circumference, one decimal each. */
export function ringDash(pct: number): string {
  const circumference = 2 * Math.PI * 6;
  const share = Math.min(100, Math.max(0, Number.isFinite(pct) ? pct : 0)) / 100;
  return `${(circumference * share).toFixed(1)} ${circumference.toFixed(1)}`;
}
