// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { defaultMixer } from '../../domain/mixer';
import { TrimEditor } from './TrimEditor';
import {
  INITIAL_TRIM,
  LENGTH_TOLERANCE,
  MIN_RANGE_SECONDS,
  addMutedRegion,
  crossedRangeEnd,
  exportTrimFor,
  formatTrimTime,
  hasCuts,
  isMutedAt,
  moveRangeEnd,
  moveRangeStart,
  normalizeSpan,
  parseTrimTime,
  playStartPosition,
  rangeLength,
  stemGainsAt,
  stopPosition,
  type Span,
} from './trim';

describe('trim times', () => {
  it.each([
    ['1:75', null], // seconds of 60 or more after minutes
    ['75', 75],
    ['75.5', 75.5],
    ['1,5', 1.5],
    ['1:05,5', 65.5],
    ['  0:59.9 ', 59.9],
    ['', null],
    ['-3', null],
    ['1: 05', null],
    ['1:00:00', null],
    ['+4', null],
    ['1.', null],
  ])('parseTrimTime(%j) is %j', (text, seconds) => {
    expect(parseTrimTime(text)).toBe(seconds);
  });

  it.each([
    [59.96, '1:00.0'], // 599.6 tenths round to 600: the carry reaches the minutes
    [65.5, '1:05.5'],
    [3600, '60:00.0'],
    [0.04, '0:00.0'],
    [-1, '0:00.0'],
    [Number.NaN, '0:00.0'],
  ])('formatTrimTime(%d) is %j', (seconds, text) => {
    expect(formatTrimTime(seconds)).toBe(text);
  });
});

describe('spans and regions', () => {
  it.each([
    [2, 1, 10, { start: 1, end: 2 }],
    [-5, 0.05, 10, { start: 0, end: 0.05 }],
    [9.99, 20, 10, null], // clamped to 9.99..10: 0.01 s is too short
    [1, 1.04, 10, null],
    [1, Number.NaN, 10, null],
  ])('normalizeSpan(%d, %d, %d) is %j', (a, b, duration, span) => {
    expect(normalizeSpan(a, b, duration)).toEqual(span);
  });

  it('merges a region that overlaps two others into one, and one that only touches', () => {
    const two: Span[] = [
      { start: 1, end: 2 },
      { start: 3, end: 4 },
    ];
    expect(addMutedRegion(two, { start: 1.5, end: 3.5 })).toEqual([{ start: 1, end: 4 }]);
    expect(addMutedRegion(two, { start: 4, end: 5 })).toEqual([
      { start: 1, end: 2 },
      { start: 3, end: 5 },
    ]);
  });

  it('refuses the 65th separate region but takes a 65th that touches one', () => {
    // 64 regions of 0.5 s, one per whole second.
    const full = Array.from({ length: 64 }, (_, i) => ({ start: i, end: i + 0.5 }));
    expect(addMutedRegion(full, { start: 100, end: 101 })).toBe(full);
    const merged = addMutedRegion(full, { start: 63.5, end: 70 });
    expect(merged).toHaveLength(64);
    expect(merged.at(-1)).toEqual({ start: 63, end: 70 });
  });

  it('mutes from the start of a region up to, not including, its end', () => {
    const regions = [{ start: 1, end: 2 }];
    expect([0.99, 1, 1.5, 2].map((t) => isMutedAt(regions, t))).toEqual([false, true, true, false]);
    expect(isMutedAt([], 1)).toBe(false);
  });
});

describe('the export range', () => {
  it('clears the range when the start goes back to 0 with the end at the song end', () => {
    expect(moveRangeStart({ start: 5, end: 200 }, 0, 200)).toBeNull();
    expect(hasCuts({ range: null, silences: { vocals: [{ start: 1, end: 2 }] } })).toBe(true);
    expect(hasCuts({ range: null, silences: {} })).toBe(false);
  });

  it('keeps start and end 0.1 s apart', () => {
    expect(moveRangeStart({ start: 1, end: 5 }, 4.99, 200)).toEqual({ start: 4.9, end: 5 });
    expect(moveRangeEnd({ start: 1, end: 5 }, 0.5, 200)).toEqual({ start: 1, end: 1.1 });
    // No range yet: the end moves from the song end to 1.0 s.
    expect(moveRangeEnd(null, 1, 200)).toEqual({ start: 0, end: 1 });
    expect(rangeLength({ start: 1, end: 3.5 }, 200)).toBe(2.5);
    expect(rangeLength(null, 200)).toBe(200);
  });

  it('never leaves a shortest range below 0.1 s minus the native 1e-9 s allowance', () => {
    // Every tenth of a second up to an hour, and some ends that are not tenths,
    // pushed against the limit from both handles.
    const ends = [...Array.from({ length: 36_000 }, (_, i) => (i + 2) / 10), 0.3, 1.1, 65.6, 3599.97, 7777.123];
    let shortest = Infinity;
    for (const end of ends) {
      const fromStart = moveRangeStart({ start: 0.01, end }, end, 10_000) as Span;
      const start = Math.max(0, end - 1);
      const fromEnd = moveRangeEnd({ start, end: end + 5 }, start, 10_000) as Span;
      shortest = Math.min(shortest, fromStart.end - fromStart.start, fromEnd.end - fromEnd.start);
    }
    expect(shortest).toBeGreaterThanOrEqual(MIN_RANGE_SECONDS - LENGTH_TOLERANCE);
    // Typed times such as 1:05,5 and 1:05,6 give a length of 0.1 within the allowance.
    const typed = moveRangeEnd({ start: parseTrimTime('1:05,5') as number, end: 100 }, parseTrimTime('1:05,6') as number, 200);
    expect(rangeLength(typed, 200)).toBeGreaterThanOrEqual(MIN_RANGE_SECONDS - LENGTH_TOLERANCE);
  });

  it('starts playback at the range start when ended or past the range, and stops at the end', () => {
    const range = { start: 10, end: 20 };
    expect(playStartPosition(range, 15, false)).toBe(15);
    expect(playStartPosition(range, 20, false)).toBe(10);
    expect(playStartPosition(range, 15, true)).toBe(10);
    expect(playStartPosition(null, 15, true)).toBe(0);
    expect(playStartPosition(null, 15, false)).toBe(15);
    expect(crossedRangeEnd(range, 19.9, 20)).toBe(true);
    expect(crossedRangeEnd(range, 20, 20.1)).toBe(false);
    expect(crossedRangeEnd(null, 0, 999)).toBe(false);
    expect(stopPosition(range)).toBe(10);
    expect(stopPosition(null)).toBe(0);
  });
});

describe('exportTrimFor', () => {
  it('rounds regions to the millisecond, drops those past the song and keeps the range as set', () => {
    const state = {
      range: { start: 1.23456, end: 9.87654 },
      silences: {
        vocals: [
          { start: 1.23456, end: 2.00049 },
          { start: 250, end: 260 },
        ],
      },
    };
    expect(exportTrimFor(state, 200, 'vocals')).toEqual({
      range: { start: 1.23456, end: 9.87654 },
      silences: [{ start: 1.235, end: 2 }],
    });
    expect(exportTrimFor(INITIAL_TRIM, 200, 'drums')).toEqual({ range: null, silences: [] });
  });
});

describe('stemGainsAt', () => {
  it('lets solo win over mute and silences a soloed stem inside its region', () => {
    const mixer = defaultMixer();
    mixer.vocals = { muted: true, solo: true, volume: 0.8 };
    mixer.drums = { muted: false, solo: false, volume: 1 };
    mixer.bass = { muted: false, solo: true, volume: 1.7 };
    const silences = { bass: [{ start: 5, end: 6 }] };
    expect(stemGainsAt(['vocals', 'drums', 'bass'], mixer, silences, 1)).toEqual({ vocals: 0.8, drums: 0, bass: 1 });
    expect(stemGainsAt(['vocals', 'drums', 'bass'], mixer, silences, 5.5)).toEqual({ vocals: 0.8, drums: 0, bass: 0 });
    mixer.vocals = { muted: true, solo: false, volume: 1 };
    mixer.bass = { muted: false, solo: false, volume: 0.5 };
    expect(stemGainsAt(['vocals', 'drums', 'bass'], mixer, {}, 0)).toEqual({ vocals: 0, drums: 1, bass: 0.5 });
  });
});

describe('TrimEditor', () => {
  const stems = { vocals: '/job/stems/vocals.wav' };

  it('keeps the last 50 of 51 changes for undo', () => {
    const editor = new TrimEditor(stems);
    for (let i = 1; i <= 51; i += 1) editor.setEnd(100 + i, 200);
    let undone = 0;
    while (editor.canUndo) {
      editor.undo();
      undone += 1;
    }
    expect(undone).toBe(50);
    // The oldest kept state is the one after the first change.
    expect(editor.state.range).toEqual({ start: 0, end: 101 });
  });

  it('makes a whole drag one undo step, and an undo during a drag returns to where it began', () => {
    const editor = new TrimEditor(stems);
    editor.setStart(10, 200);
    editor.setStart(11, 200, true);
    editor.setStart(12, 200, true);
    expect(editor.editing.history).toHaveLength(1);
    editor.undo();
    expect(editor.state.range).toEqual({ start: 10, end: 200 });
    expect(editor.editing.history).toHaveLength(1);
    editor.setStart(20, 200, true);
    editor.setStart(25, 200, true);
    editor.settle();
    expect(editor.editing.history).toHaveLength(2);
    editor.undo();
    expect(editor.state.range).toEqual({ start: 10, end: 200 });
  });

  it('adds no step for a reset without cuts or a refused region, and undoes a reset in one step', () => {
    const editor = new TrimEditor(stems);
    editor.reset();
    expect(editor.canUndo).toBe(false);
    editor.addSilence('vocals', { start: 1, end: 2 });
    editor.addSilence('vocals', { start: 3, end: 4 });
    editor.setEnd(100, 200);
    editor.reset();
    expect(editor.state).toBe(INITIAL_TRIM);
    editor.undo();
    expect(editor.state.silences.vocals).toHaveLength(2);
    expect(editor.state.range).toEqual({ start: 0, end: 100 });
  });

  it('drops the stem key with its last region and ignores a bad index', () => {
    const editor = new TrimEditor(stems);
    editor.addSilence('vocals', { start: 1, end: 2 });
    const before = editor.editing;
    editor.removeSilence('vocals', 3);
    editor.removeSilence('drums', 0);
    expect(editor.editing).toBe(before);
    editor.removeSilence('vocals', 0);
    expect(editor.state.silences).toEqual({});
  });

  it('starts over when another stems map replaces its own', () => {
    const editor = new TrimEditor(stems);
    let changes = 0;
    editor.subscribe(() => (changes += 1));
    editor.setEnd(50, 200);
    editor.bind(stems);
    expect(editor.canUndo).toBe(true);
    editor.bind({ ...stems });
    expect(editor.state).toBe(INITIAL_TRIM);
    expect(editor.canUndo).toBe(false);
    expect(changes).toBe(2);
  });
});
