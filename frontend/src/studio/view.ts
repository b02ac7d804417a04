// SPDX-License-Identifier: MIT
// The Studio's view rules as plain functions: lanes and their labels, the
// tick marks of the song waveform, positions on a waveform, drawn selections,
// typed times and which keys reach the shortcuts.
import type { Span } from '../bridge/ipc';
import type { MixerEntry } from '../domain/mixer';
import { stemInfo } from '../domain/stems';
import { effectiveRange, formatTrimTime, normalizeSpan, parseTrimTime } from './trim/trim';
import { playheadX } from './waveform';

export const DRAG_THRESHOLD_PX = 4;

/** The ids of the display order that have a file, in that order. */
export function lanesOf(displayStems: readonly string[], stems: Readonly<Record<string, string>>): string[] {
  return displayStems.filter((id) => typeof stems[id] === 'string' && stems[id] !== '');
}

export function laneLabel(id: string, laneCount: number): string {
  if (id === 'other' && laneCount === 2) return 'Instrumental';
  return stemInfo(id)?.label ?? id;
}

export function laneAudible(id: string, lanes: readonly string[], mixer: Readonly<Partial<Record<string, MixerEntry>>>): boolean {
  const anySolo = lanes.some((lane) => mixer[lane]?.solo === true);
  return anySolo ? mixer[id]?.solo === true : mixer[id]?.muted !== true;
}

/**
 * Where a key pressed on the lane list moves the chosen lane (from 1): Up
 * and Down step, Home and End go to the ends, and each end holds. Null for a
 * key the list keeps from the page's caret without a move (the other arrows,
 * the page keys); undefined for a key that is not the list's.
 */
export function laneStep(key: string, at: number, count: number): number | null | undefined {
  switch (key) {
    case 'ArrowDown':
      return Math.min(count, at + 1);
    case 'ArrowUp':
      return Math.max(1, at - 1);
    case 'Home':
      return 1;
    case 'End':
      return count;
    case 'ArrowLeft':
    case 'ArrowRight':
    case 'PageUp':
    case 'PageDown':
      return null;
    default:
      return undefined;
  }
}

/** What choosing lane `k` (from 1) of `lanes` says: its name, its place and whether it sounds. */
export function laneChoiceText(id: string, k: number, lanes: readonly string[], mixer: Readonly<Partial<Record<string, MixerEntry>>>): string {
  const state = mixer[id]?.solo === true ? 'en solo' : laneAudible(id, lanes, mixer) ? 'en la mezcla' : 'silenciada';
  return `${laneLabel(id, lanes.length)}, ${k} de ${lanes.length}: ${state}.`;
}

export function regionCountText(n: number): string {
  return n === 1 ? '1 región silenciada' : `${n} regiones silenciadas`;
}

/** The export range as it is said once a key or a typed time has set it. */
export function rangeSaid(range: Span | null, duration: number): string {
  const { start, end } = effectiveRange(range, duration);
  return `Exportación de ${formatTrimTime(start)} a ${formatTrimTime(end)}.`;
}

/**
 * What the lane list tells a screen reader of the Studio's keys. Orca hands
 * single keys to the page only while the focus is on a list, a menu or a
 * text field (on a button they are its own navigation keys): the lane list
 * takes the focus and the keys.
 */
export function studioKeysText(lanes: number, trimMode: boolean): string {
  const solo = lanes > 1 ? `1 a ${lanes}, solo de pista` : '1, solo de pista';
  const switches = 'flechas, elegir pista; M y S, silenciar o aislar la pista elegida';
  return trimMode
    ? `Teclas en esta lista: ${switches}; ${solo}; I y O, marcar inicio y fin; Suprimir, silenciar la selección; Control+Z, deshacer; Escape, salir del modo recorte; Espacio, reproducir.`
    : `Teclas en esta lista: ${switches}; ${solo}; R, recortar; Espacio, reproducir; Escape, salir de la lista.`;
}

/** Tick times of the song waveform in trim mode: every 30 s, or 60 s past six minutes. */
export function tickTimes(duration: number): number[] {
  if (!Number.isFinite(duration) || duration <= 0) return [];
  const step = duration > 360 ? 60 : 30;
  const ticks: number[] = [];
  for (let i = 0; i * step <= duration; i += 1) ticks.push(i * step);
  return ticks;
}

/** Least room between two labels along the song waveform, in px. */
export const LABEL_GAP_PX = 10;

/**
 * Label intervals, in seconds, to fall back on when the ticks stand too close
 * for a label each: round times that are multiples of both tick steps, then
 * whole hours doubled.
 */
const LABEL_INTERVALS = [30, 60, 120, 300, 600, 900, 1200, 1800, 3600];

/**
 * Which ticks carry a label on a bar `bar` px wide, when no label is wider
 * than `label` px. A label at the fraction f of the bar stands at
 * f x (bar - label), so labels `interval` apart leave
 * interval / duration x (bar - label) - label px between them. Every tick is
 * labelled while that is at least the gap; otherwise the smallest round
 * interval that leaves it, so labels never overlap however long the song.
 * They stay on tick places: each interval is a multiple of the tick step.
 */
export function tickLabelTimes(duration: number, bar: number, label: number): number[] {
  const ticks = tickTimes(duration);
  if (ticks.length < 2) return ticks;
  const step = ticks[1] ?? 0;
  const fits = (interval: number) => (interval / duration) * (bar - label) - label >= LABEL_GAP_PX;
  let interval = step;
  const ladder = LABEL_INTERVALS.filter((t) => t > step && t % step === 0);
  for (let i = 0; !fits(interval) && interval <= duration; i += 1) interval = ladder[i] ?? interval * 2;
  return ticks.filter((t) => t % interval === 0);
}

/** Where the two range labels stand over the song waveform, in px from its left edge. */
export interface RangeLabelPlaces {
  start: number;
  end: number;
  /** The end label sits a row above the start label. */
  stacked: boolean;
}

/**
 * Each label leans over its handle by the handle's own fraction of the bar
 * (at the left edge it starts at the handle, at the right edge it ends
 * there). When the two would come closer than the gap, they stand side by
 * side where the handles meet, the start label on the left, moved together
 * to stay on the bar; only a bar too narrow for both puts them on two rows.
 */
export function rangeLabelPlaces(bar: number, startX: number, startWidth: number, endX: number, endWidth: number): RangeLabelPlaces {
  const lean = (x: number, width: number) => x - playheadX(x, bar, width);
  const start = lean(startX, startWidth);
  const end = lean(endX, endWidth);
  if (end - (start + startWidth) >= LABEL_GAP_PX) return { start, end, stacked: false };
  if (startWidth + LABEL_GAP_PX + endWidth > bar) return { start, end, stacked: true };
  const meet = (startX + endX) / 2;
  const left = Math.min(Math.max(meet - LABEL_GAP_PX / 2 - startWidth, 0), bar - endWidth - LABEL_GAP_PX - startWidth);
  return { start: left, end: left + startWidth + LABEL_GAP_PX, stacked: false };
}

/** Least room between two region tags on a row, in px. */
export const TAG_GAP_PX = 4;

/** A region's tag along a lane's waveform, in px. */
export interface TagMeasure {
  /** Where the tag stands when it may: its region's start, or, for a late region, its end. */
  anchor: number;
  late: boolean;
  /** Its width with the whole text, and with the text given up down to a stub (the remove button kept whole). */
  full: number;
  least: number;
}

export interface TagPlace {
  row: number;
  left: number;
  width: number;
}

/**
 * Where the tags of a lane's regions stand on a waveform `bar` px wide with
 * room for `rows` rows of tags, so that no tag covers another. Each tag, in
 * the regions' order, takes the first row where it stands whole at its place
 * clear of the tags already there, or else the row holding the fewest. On a
 * row whose tags cannot all stand whole side by side, the widest give up
 * their text first, down to the same width; then each tag keeps as near its
 * place as its neighbours and the bar's ends leave it.
 */
export function tagPlaces(bar: number, rows: number, tags: readonly TagMeasure[]): TagPlace[] {
  const wanted = (tag: TagMeasure, width: number) => Math.max(0, Math.min(tag.late ? tag.anchor - width : tag.anchor, bar - width));
  const rowsOf: TagMeasure[][] = Array.from({ length: Math.max(1, Math.floor(rows)) }, () => []);
  for (const tag of tags) {
    const left = wanted(tag, tag.full);
    const clear = (row: readonly TagMeasure[]) =>
      row.every((other) => {
        const otherLeft = wanted(other, other.full);
        return left >= otherLeft + other.full + TAG_GAP_PX || left + tag.full + TAG_GAP_PX <= otherLeft;
      });
    let row = rowsOf.findIndex(clear);
    if (row < 0) row = rowsOf.reduce((best, list, r) => (list.length < (rowsOf[best]?.length ?? 0) ? r : best), 0);
    rowsOf[row]?.push(tag);
  }

  const placed = new Map<TagMeasure, TagPlace>();
  rowsOf.forEach((row, r) => {
    const room = bar - TAG_GAP_PX * (row.length - 1);
    const widthAt = (tag: TagMeasure, cap: number) => Math.max(tag.least, Math.min(tag.full, cap));
    const total = (cap: number) => row.reduce((sum, tag) => sum + widthAt(tag, cap), 0);
    // One cap for every width on the row, as high as the room allows.
    let low = 0;
    let high = Math.max(0, ...row.map((tag) => tag.full));
    if (total(high) <= room) low = high;
    for (let k = 0; k < 30 && low < high; k += 1) {
      const mid = (low + high) / 2;
      if (total(mid) > room) high = mid;
      else low = mid;
    }
    const boxes = row.map((tag) => {
      const width = widthAt(tag, low);
      return { tag, width, left: wanted(tag, width) };
    });
    // Clear of the one before, then of the one after and the bar's end.
    boxes.forEach((box, k) => {
      const before = boxes[k - 1];
      if (before) box.left = Math.max(box.left, before.left + before.width + TAG_GAP_PX);
    });
    for (let k = boxes.length - 1; k >= 0; k -= 1) {
      const box = boxes[k];
      if (!box) continue;
      const after = boxes[k + 1];
      const limit = after ? after.left - TAG_GAP_PX : bar;
      box.left = Math.max(0, Math.min(box.left, limit - box.width));
    }
    for (const box of boxes) placed.set(box.tag, { row: r, left: box.left, width: box.width });
  });
  return tags.map((tag) => placed.get(tag) ?? { row: 0, left: 0, width: tag.full });
}

/** A time as a percentage of the duration, as CSS text with 4 decimals. */
export function percent(time: number, duration: number): string {
  const f = duration > 0 ? Math.min(1, Math.max(0, time / duration)) : 0;
  return `${(f * 100).toFixed(4)}%`;
}

export function widthPercent(start: number, end: number, duration: number): string {
  return `${(duration > 0 ? ((end - start) / duration) * 100 : 0).toFixed(4)}%`;
}

/** The time under a pointer over an element. */
export function pointerTime(clientX: number, left: number, width: number, duration: number): number {
  const f = width > 0 ? Math.min(1, Math.max(0, (clientX - left) / width)) : 0;
  return f * duration;
}

export interface DragStart {
  x: number;
  time: number;
}

/** The live selection of a drag: none until it is 4 px long or while shorter than the minimum span. */
export function liveSelection(press: DragStart, x: number, time: number, duration: number): Span | null {
  if (Math.abs(x - press.x) < DRAG_THRESHOLD_PX) return null;
  return normalizeSpan(press.time, time, duration);
}

/** What a release leaves: `clear` for a click, else the span (none when too short). */
export function releasedSelection(press: DragStart, x: number, time: number, duration: number): Span | null | 'clear' {
  if (Math.abs(x - press.x) < DRAG_THRESHOLD_PX) return 'clear';
  return normalizeSpan(press.time, time, duration);
}

/** The value a time field commits: a parsed time within the duration, else none. */
export function committedTime(text: string, duration: number): number | null {
  const value = parseTrimTime(text);
  if (value === null || value > duration) return null;
  return value;
}

export interface KeyFacts {
  key: string;
  code: string;
  repeat: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  /** The target lies in an input, drop-down, text area, editable element, slider or dialog. */
  inField: boolean;
  inButton: boolean;
}

export type StudioKey =
  | { kind: 'undo' }
  | { kind: 'toggle' }
  | { kind: 'trim' }
  | { kind: 'start' }
  | { kind: 'end' }
  | { kind: 'silence' }
  | { kind: 'escape' }
  | { kind: 'solo'; lane: number }
  | { kind: 'mute' }
  | { kind: 'isolate' };

export interface KeyContext {
  trimMode: boolean;
  duration: number;
  lanes: number;
  hasSelection: boolean;
}

/** The shortcut a key press means in the Studio, or none. */
export function studioKey(e: KeyFacts, ctx: KeyContext): StudioKey | null {
  if (e.repeat || e.altKey || e.inField) return null;
  if (e.ctrlKey || e.metaKey) {
    return ctx.trimMode && e.key.toLowerCase() === 'z' && !e.shiftKey ? { kind: 'undo' } : null;
  }
  if (e.code === 'Space') return e.inButton ? null : { kind: 'toggle' };
  const key = e.key.toLowerCase();
  if (key === 'r') return ctx.duration !== 0 ? { kind: 'trim' } : null;
  if (ctx.trimMode) {
    if (key === 'i') return { kind: 'start' };
    if (key === 'o') return { kind: 'end' };
    if (key === 'delete' || key === 'backspace') return ctx.hasSelection ? { kind: 'silence' } : null;
    if (key === 'escape') return { kind: 'escape' };
  }
  if (/^[1-9]$/.test(key) && Number(key) <= ctx.lanes) return { kind: 'solo', lane: Number(key) };
  // The lane's switches, as the shortcut bar names them: M silences, S isolates.
  if (key === 'm' && ctx.lanes > 0) return { kind: 'mute' };
  if (key === 's' && ctx.lanes > 0) return { kind: 'isolate' };
  return null;
}

/**
 * The lane M and S act on: the one the target lies in, else the one its
 * number or M or S chose last (`chosen`, from 1), else the first.
 */
export function currentLane(target: EventTarget | null, lanes: readonly string[], chosen: number): number {
  const element = typeof Element !== 'undefined' && target instanceof Element ? target : null;
  const stem = element?.closest<HTMLElement>('[data-stem]')?.dataset.stem;
  const held = stem === undefined ? -1 : lanes.indexOf(stem);
  if (held >= 0) return held + 1;
  return chosen >= 1 && chosen <= lanes.length ? chosen : 1;
}

/** Whether an event target lies where typing must not reach the shortcuts. */
export function targetFacts(target: EventTarget | null): { inField: boolean; inButton: boolean } {
  const element = target instanceof Element ? target : null;
  if (!element) return { inField: false, inButton: false };
  // A slider drawn by the page (the trim range handles) takes its keys like
  // a native one does, unless it hands them on (`data-studio-keys`).
  const inField =
    element.closest('input, select, textarea, dialog, [role="slider"]:not([data-studio-keys]), [contenteditable=""], [contenteditable="true"]') !== null ||
    (element instanceof HTMLElement && element.isContentEditable);
  return { inField, inButton: element.closest('button') !== null };
}
