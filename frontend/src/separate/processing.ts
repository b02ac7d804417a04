// SPDX-License-Identifier: MIT
// The processing screen's words: the silence note and the state of each
// placeholder lane.
import type { Stage } from '../progress/stages';

/** Seconds without news from which the status line says so and the dot stops. */
export const SILENCE_NOTE_SECONDS = 10;

export function silenceSuffix(silenceSeconds: number): string {
  return silenceSeconds >= SILENCE_NOTE_SECONDS ? ` · sin noticias hace ${silenceSeconds} s` : '';
}

export type LaneState = 'saving' | 'waiting' | 'active' | 'computed';

export const LANE_STATE_TEXT: Readonly<Record<LaneState, string>> = {
  saving: 'Guardando…',
  waiting: 'En espera',
  active: 'En curso…',
  computed: 'Calculada',
};

export function laneState(stages: readonly Stage[], current: number, stem: string): LaneState {
  if (current === stages.length - 1) return 'saving';
  const s = stages.findIndex((stage) => (stage.stems as readonly string[]).includes(stem));
  if (s < 0 || s > current) return 'waiting';
  return s === current ? 'active' : 'computed';
}
