// SPDX-License-Identifier: MIT
// Cutting a song for export without moving audio: one export range shared by
// every stem and per-stem muted regions, as pure functions of seconds.
import type { Span } from '../../bridge/ipc';
import type { MixerEntry } from '../../domain/mixer';
import { clampVolume } from '../../domain/mixer';

export { formatTrimTime } from '../../common/time';
export type { Span };

export const MIN_SPAN_SECONDS = 0.05;
export const MIN_RANGE_SECONDS = 0.1;
export const MAX_MUTED_REGIONS = 64;
export const TRIM_UNDO_DEPTH = 50;
/** Lengths this close below a limit still count as reaching it. */
export const LENGTH_TOLERANCE = 1e-9;

export interface TrimState {
  /** None means the whole song. */
  range: Span | null;
  /** Stem id → ordered regions that never overlap or touch; no key without regions. */
  silences: Readonly<Record<string, readonly Span[]>>;
}

export const INITIAL_TRIM: TrimState = Object.freeze({ range: null, silences: Object.freeze({}) });

const TIME_PATTERN = /^(?:(\d+):)?(\d+(?:[.,]\d+)?)$/;

/** "m:ss,t" or seconds alone; none for anything else, and for seconds ≥ 60 after minutes. */
export function parseTrimTime(text: string): number | null {
  const match = TIME_PATTERN.exec(text.trim());
  if (!match) return null;
  const seconds = Number((match[2] ?? '').replace(',', '.'));
  if (!Number.isFinite(seconds)) return null;
  if (match[1] === undefined) return seconds;
  if (seconds >= 60) return null;
  return Number(match[1]) * 60 + seconds;
}

function clamp(value: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, value));
}

export function normalizeSpan(a: number, b: number, duration: number): Span | null {
  if (!Number.isFinite(a) || !Number.isFinite(b) || !Number.isFinite(duration)) return null;
  const lo = clamp(Math.min(a, b), 0, duration);
  const hi = clamp(Math.max(a, b), 0, duration);
  if (hi - lo < MIN_SPAN_SECONDS - LENGTH_TOLERANCE) return null;
  return { start: lo, end: hi };
}

/** The regions with the span merged in; the same list when that would pass 64. */
export function addMutedRegion(regions: readonly Span[], span: Span): readonly Span[] {
  const sorted = [...regions, span].sort((x, y) => x.start - y.start || x.end - y.end);
  const merged: Span[] = [];
  for (const next of sorted) {
    const last = merged[merged.length - 1];
    if (last && next.start <= last.end) {
      merged[merged.length - 1] = { start: last.start, end: Math.max(last.end, next.end) };
    } else {
      merged.push({ ...next });
    }
  }
  return merged.length > MAX_MUTED_REGIONS ? regions : merged;
}

export function removeMutedRegion(regions: readonly Span[], index: number): Span[] {
  return regions.filter((_, i) => i !== index);
}

export function effectiveRange(range: Span | null, duration: number): Span {
  return range ?? { start: 0, end: duration };
}

function wholeSongRule(start: number, end: number, duration: number): Span | null {
  return start <= 0 && end >= duration ? null : { start, end };
}

/*
 * The export range must stay at least 0.1 s long for the native check, which
 * allows a 1e-9 s shortfall. `end - 0.1` and `start + 0.1` are single roundings,
 * so the length they leave is off by at most one ulp of the end (under 1e-12 s
 * for any song shorter than a day); nothing here rounds a range further.
 */
export function moveRangeStart(range: Span | null, time: number, duration: number): Span | null {
  const { end } = effectiveRange(range, duration);
  const start = clamp(time, 0, Math.max(end - MIN_RANGE_SECONDS, 0));
  return wholeSongRule(start, end, duration);
}

export function moveRangeEnd(range: Span | null, time: number, duration: number): Span | null {
  const { start } = effectiveRange(range, duration);
  const end = clamp(time, Math.min(start + MIN_RANGE_SECONDS, duration), duration);
  return wholeSongRule(start, end, duration);
}

export function rangeLength(range: Span | null, duration: number): number {
  const { start, end } = effectiveRange(range, duration);
  return end - start;
}

export function isMutedAt(regions: readonly Span[] | undefined, time: number): boolean {
  return (regions ?? []).some((region) => region.start <= time && time < region.end);
}

export function hasCuts(state: TrimState, stem?: string): boolean {
  if (state.range) return true;
  if (stem !== undefined) return (state.silences[stem]?.length ?? 0) > 0;
  return Object.values(state.silences).some((list) => list.length > 0);
}

function toMillis(seconds: number): number {
  return Math.round(seconds * 1000) / 1000;
}

export interface ExportTrim {
  range: Span | null;
  silences: Span[];
}

/** The range (as set, unrounded) and the stem's regions, clamped and rounded to the millisecond. */
export function exportTrimFor(state: TrimState, duration: number, stem: string): ExportTrim {
  const silences: Span[] = [];
  for (const region of state.silences[stem] ?? []) {
    const span = normalizeSpan(region.start, region.end, duration);
    if (span) silences.push({ start: toMillis(span.start), end: toMillis(span.end) });
  }
  return { range: state.range ? { ...state.range } : null, silences };
}

/** The gain of each stem at a time: solo wins once any stem is soloed; a muted region silences. */
export function stemGainsAt(
  stems: readonly string[],
  mixer: Readonly<Partial<Record<string, MixerEntry>>>,
  silences: Readonly<Record<string, readonly Span[]>>,
  time: number,
): Record<string, number> {
  const anySolo = stems.some((id) => mixer[id]?.solo === true);
  const gains: Record<string, number> = {};
  for (const id of stems) {
    const entry = mixer[id];
    let audible = anySolo ? entry?.solo === true : entry?.muted !== true;
    if (audible && isMutedAt(silences[id], time)) audible = false;
    gains[id] = audible ? clampVolume(entry?.volume ?? 1) : 0;
  }
  return gains;
}

export function playStartPosition(range: Span | null, time: number, ended: boolean): number {
  const base = range ? range.start : 0;
  if (ended || (range && time >= range.end)) return base;
  return time;
}

export function crossedRangeEnd(range: Span | null, t0: number, t1: number): boolean {
  return range !== null && t0 < range.end && range.end <= t1;
}

export function stopPosition(range: Span | null): number {
  return range ? range.start : 0;
}

// The editing state with its undo history.

export interface TrimEditorState {
  state: TrimState;
  /** Earlier states, oldest first, at most 50. */
  history: readonly TrimState[];
  /** The state from before a drag in progress. */
  anchor: TrimState | null;
}

export const INITIAL_EDITOR: TrimEditorState = Object.freeze({ state: INITIAL_TRIM, history: Object.freeze([]), anchor: null });

function pushHistory(history: readonly TrimState[], entry: TrimState): TrimState[] {
  return [...history, entry].slice(-TRIM_UNDO_DEPTH);
}

/** One change: transient ones (a drag) keep the pre-drag state as the anchor. */
export function applyChange(
  editor: TrimEditorState,
  change: (state: TrimState) => TrimState,
  transient = false,
): TrimEditorState {
  const next = change(editor.state);
  if (next === editor.state) return editor;
  if (transient) return { state: next, history: editor.history, anchor: editor.anchor ?? editor.state };
  return { state: next, history: pushHistory(editor.history, editor.anchor ?? editor.state), anchor: null };
}

/** A drag ended: it becomes one undo step. */
export function settle(editor: TrimEditorState): TrimEditorState {
  if (!editor.anchor) return editor;
  return { state: editor.state, history: pushHistory(editor.history, editor.anchor), anchor: null };
}

function sameRange(a: Span | null, b: Span | null): boolean {
  if (a === null || b === null) return a === b;
  return a.start === b.start && a.end === b.end;
}

function withRange(state: TrimState, range: Span | null): TrimState {
  return sameRange(state.range, range) ? state : { ...state, range };
}

export function setStart(editor: TrimEditorState, time: number, duration: number, transient = false): TrimEditorState {
  return applyChange(editor, (s) => withRange(s, moveRangeStart(s.range, time, duration)), transient);
}

export function setEnd(editor: TrimEditorState, time: number, duration: number, transient = false): TrimEditorState {
  return applyChange(editor, (s) => withRange(s, moveRangeEnd(s.range, time, duration)), transient);
}

export function addSilence(editor: TrimEditorState, stem: string, span: Span): TrimEditorState {
  return applyChange(editor, (s) => {
    const list = s.silences[stem] ?? [];
    const next = addMutedRegion(list, span);
    return next === list ? s : { ...s, silences: { ...s.silences, [stem]: next } };
  });
}

export function removeSilence(editor: TrimEditorState, stem: string, index: number): TrimEditorState {
  return applyChange(editor, (s) => {
    const list = s.silences[stem];
    if (!list || index < 0 || index >= list.length) return s;
    const next = removeMutedRegion(list, index);
    const silences = { ...s.silences };
    if (next.length === 0) delete silences[stem];
    else silences[stem] = next;
    return { ...s, silences };
  });
}

export function resetTrim(editor: TrimEditorState): TrimEditorState {
  return applyChange(editor, (s) => (hasCuts(s) ? INITIAL_TRIM : s));
}

export function undoTrim(editor: TrimEditorState): TrimEditorState {
  if (editor.anchor) return { state: editor.anchor, history: editor.history, anchor: null };
  const last = editor.history[editor.history.length - 1];
  if (!last) return editor;
  return { state: last, history: editor.history.slice(0, -1), anchor: null };
}

export function canUndo(editor: TrimEditorState): boolean {
  return editor.history.length > 0 || editor.anchor !== null;
}
