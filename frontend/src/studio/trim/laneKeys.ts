// SPDX-License-Identifier: MIT
// A lane's selection made with the keyboard: on the lane's cursor (trim mode)
// the arrows move the playhead, and Enter marks one end of the selection at
// it, then the other (I and O mark the start and the end); Supr then
// silences the selection as after a drag. Enter, because a screen reader
// keeps single letters for its own navigation of the page.
import { formatTrimTime, normalizeSpan } from './trim';

export interface LaneSelection {
  stem: string;
  start: number;
  end: number;
}

/** One end marked on a lane whose other end is not known yet. */
export interface LaneMark {
  stem: string;
  time: number;
}

export type MarkWhich = 'start' | 'end' | 'next';

export type LaneKey = { kind: 'seek'; to: (time: number, duration: number) => number } | { kind: 'mark'; which: MarkWhich };

const STEP_SECONDS = 1;
const BIG_STEP_SECONDS = 5;

/** What a key does on a lane's cursor, or null for a key it leaves alone. */
export function laneKey(key: string, shift: boolean, modified: boolean): LaneKey | null {
  if (modified) return null;
  const step = shift ? BIG_STEP_SECONDS : STEP_SECONDS;
  switch (key) {
    case 'ArrowLeft':
    case 'ArrowDown':
      return { kind: 'seek', to: (time) => Math.max(0, time - step) };
    case 'ArrowRight':
    case 'ArrowUp':
      return { kind: 'seek', to: (time, duration) => Math.min(duration, time + step) };
    case 'Home':
      return { kind: 'seek', to: () => 0 };
    case 'End':
      return { kind: 'seek', to: (_, duration) => duration };
    case 'Enter':
      return { kind: 'mark', which: 'next' };
    case 'i':
    case 'I':
      return { kind: 'mark', which: 'start' };
    case 'o':
    case 'O':
      return { kind: 'mark', which: 'end' };
    default:
      return null;
  }
}

/**
 * The lane's selection and mark once its `which` end is marked at `time`:
 * with the other end known (the lane's selection, or the mark made before)
 * a selection between the two; else a mark, which the other end completes.
 * `next` completes the lane's mark, else starts a new one.
 */
export function markLane(
  stem: string,
  which: MarkWhich,
  time: number,
  duration: number,
  selection: LaneSelection | null,
  mark: LaneMark | null,
): { selection: LaneSelection | null; mark: LaneMark | null } {
  const own = selection?.stem === stem ? selection : null;
  const marked = mark?.stem === stem ? mark.time : null;
  if (which === 'next') {
    const span = marked === null ? null : normalizeSpan(time, marked, duration);
    if (span) return { selection: { stem, ...span }, mark: null };
    return { selection: own ? null : selection, mark: { stem, time } };
  }
  const other = own ? (which === 'start' ? own.end : own.start) : marked;
  const span = other === null ? null : normalizeSpan(time, other, duration);
  if (span) return { selection: { stem, ...span }, mark: null };
  return { selection: own ? null : selection, mark: { stem, time } };
}

/** What the lane's cursor reads: where the playhead is, and what is marked or silenced on the lane. */
export function laneValueText(time: number, selection: LaneSelection | null, mark: LaneMark | null, regions: number): string {
  const parts = [formatTrimTime(time)];
  if (selection) parts.push(`selección de ${formatTrimTime(selection.start)} a ${formatTrimTime(selection.end)}, Supr la silencia`);
  else if (mark) parts.push(`marcado ${formatTrimTime(mark.time)}`);
  if (regions > 0) parts.push(`${regions} ${regions === 1 ? 'región silenciada' : 'regiones silenciadas'}`);
  return parts.join(', ');
}
