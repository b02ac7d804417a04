// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { columnValues } from './waveform';
import {
  committedTime,
  laneLabel,
  liveSelection,
  rangeLabelPlaces,
  releasedSelection,
  studioKey,
  currentLane,
  tagPlaces,
  tickLabelTimes,
  tickTimes,
  TAG_GAP_PX,
  type KeyFacts,
  type TagMeasure,
} from './view';

describe('tick marks of the song waveform', () => {
  it.each([
    [361, [0, 60, 120, 180, 240, 300, 360]],
    [360, [0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360]],
    [95, [0, 30, 60, 90]],
    [0, []],
  ])('%d s', (duration, ticks) => {
    expect(tickTimes(duration)).toEqual(ticks);
  });
});

describe('labelled ticks', () => {
  // Labels `interval` apart on a bar leave interval / duration x (bar - label) - label px between them; 10 px must stay.
  it.each([
    // 13 ticks of 30 s on 558 px: 30 / 360 x 534 - 24 = 20.5 px, every tick.
    ['6 min on 558 px', 360, 558, 24, 30],
    // 60 s: 60 / 1800 x 528 - 30 = -12.4; 120 s: 5.2; 300 s: 58, every fifth tick.
    ['30 min on 558 px', 1800, 558, 30, 300],
    // 60 s: 60 / 1800 x 752 - 30 = -4.9; 120 s: 20.1, every second tick.
    ['30 min on 782 px', 1800, 782, 30, 120],
    // 3 h on 558 px: 900 s leaves 900 / 10800 x 522 - 36 = 7.5; 1200 s: 22.
    ['3 h on 558 px', 10800, 558, 36, 1200],
    // Past an hour the interval doubles: 3600 s leaves 3600 / 10800 x 84 - 36 = -8; 7200 s: 20.
    ['3 h on 120 px', 10800, 120, 36, 7200],
  ])('%s: one label every %d s', (_name, duration, bar, label, interval) => {
    const labels = tickLabelTimes(duration, bar, label);
    expect(labels).toEqual(tickTimes(duration).filter((t) => t % interval === 0));
  });

  it.each([
    ['a bar narrower than one label', 1800, 20, 30, [0]],
    ['a 5 s song', 5, 558, 24, [0]],
    ['no duration', 0, 558, 24, []],
  ])('%s', (_name, duration, bar, label, labels) => {
    expect(tickLabelTimes(duration, bar, label)).toEqual(labels);
  });
});

describe('range labels', () => {
  // A 500 px bar, labels 100 px (start) and 80 px (end) wide.
  it.each([
    // Far apart: each leans over its handle by its fraction of the bar.
    ['apart', 100, 400, { start: 100 - 0.2 * 100, end: 400 - 0.8 * 80, stacked: false }],
    // 250..262 would overlap: side by side around 256, 10 px apart.
    ['close in the middle', 250, 262, { start: 256 - 5 - 100, end: 256 + 5, stacked: false }],
    // At the start: moved right until the start label begins at 0.
    ['close at the start', 0, 1, { start: 0, end: 110, stacked: false }],
    // At the end: moved left until the end label ends at 500.
    ['close at the end', 499, 500, { start: 500 - 80 - 10 - 100, end: 500 - 80, stacked: false }],
  ])('%s', (_name, startX, endX, places) => {
    expect(rangeLabelPlaces(500, startX, 100, endX, 80)).toEqual(places);
  });

  it('stacks them on a bar too narrow for both', () => {
    // 100 + 10 + 80 > 150: each leans over its handle, the end one a row up.
    expect(rangeLabelPlaces(150, 75, 100, 76, 80)).toEqual({ start: 75 - 0.5 * 100, end: 76 - (76 / 150) * 80, stacked: true });
  });
});

describe('drawn selections', () => {
  // 1000 px over 5 s: 5 px are 0.025 s.
  const duration = 5;
  const press = { x: 100, time: 0.5 };
  it.each([
    ['a click deselects', 103, 0.515, 'clear'],
    ['5 px under 0.05 s selects nothing', 105, 0.525, null],
    ['a long drag selects, in order', 20, 0.1, { start: 0.1, end: 0.5 }],
  ])('%s', (_name, x, time, expected) => {
    expect(releasedSelection(press, x, time, duration)).toEqual(expected);
  });

  it('shows no live selection before 4 px', () => {
    expect(liveSelection(press, 102, 0.9, duration)).toBeNull();
    expect(liveSelection(press, 140, 0.9, duration)).toEqual({ start: 0.5, end: 0.9 });
  });
});

describe('typed times', () => {
  it.each([
    ['1:05,5', 200, 65.5],
    ['250', 200, null],
    ['12.25', 200, 12.25],
    ['abc', 200, null],
    ['1:75', 200, null],
  ])('%s on a %d s song', (text, duration, value) => {
    expect(committedTime(text, duration)).toBe(value);
  });
});

describe('studio keys', () => {
  const base: KeyFacts = {
    key: ' ',
    code: 'Space',
    repeat: false,
    altKey: false,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    inField: false,
    inButton: false,
  };
  const ctx = { trimMode: false, duration: 100, lanes: 4, hasSelection: false };
  it.each([
    ['space toggles', {}, ctx, { kind: 'toggle' }],
    ['space on a button does not', { inButton: true }, ctx, null],
    ['space in a field does not', { inField: true }, ctx, null],
    ['repeats are ignored', { repeat: true }, ctx, null],
    ['digit solos its lane', { key: '3', code: 'Digit3' }, ctx, { kind: 'solo', lane: 3 }],
    ['digit past the lanes', { key: '5', code: 'Digit5' }, ctx, null],
    ['R enters trim mode', { key: 'R', code: 'KeyR' }, ctx, { kind: 'trim' }],
    ['R without a duration', { key: 'r', code: 'KeyR' }, { ...ctx, duration: 0 }, null],
    ['I outside trim mode', { key: 'i', code: 'KeyI' }, ctx, null],
    ['I in trim mode', { key: 'i', code: 'KeyI' }, { ...ctx, trimMode: true }, { kind: 'start' }],
    ['Delete without a selection', { key: 'Delete', code: 'Delete' }, { ...ctx, trimMode: true }, null],
    ['Ctrl+Z in trim mode', { key: 'z', code: 'KeyZ', ctrlKey: true }, { ...ctx, trimMode: true }, { kind: 'undo' }],
    ['Ctrl+Shift+Z', { key: 'Z', code: 'KeyZ', ctrlKey: true, shiftKey: true }, { ...ctx, trimMode: true }, null],
    ['Alt is left alone', { key: '1', code: 'Digit1', altKey: true }, ctx, null],
    ['M silences', { key: 'M', code: 'KeyM' }, ctx, { kind: 'mute' }],
    ['S isolates, in trim mode too', { key: 's', code: 'KeyS' }, { ...ctx, trimMode: true }, { kind: 'isolate' }],
    ['M without lanes', { key: 'm', code: 'KeyM' }, { ...ctx, lanes: 0 }, null],
  ])('%s', (_name, patch, context, expected) => {
    expect(studioKey({ ...base, ...patch }, context)).toEqual(expected);
  });
});

describe('lanes and columns', () => {
  it('names other Instrumental only beside one other lane', () => {
    expect(laneLabel('other', 2)).toBe('Instrumental');
    expect(laneLabel('other', 4)).toBe('Otros / instrumental');
  });

  it('takes the largest peak per column and smooths with its neighbours', () => {
    // 4 columns over 4 s with 8 peaks of 0.5 s.
    const values = columnValues({ peaks: [0, 1, 0, 0, 0.4, 0.2, 0, 0], duration: 4, secondsPerPeak: 0.5 }, 8);
    // Raw maxima 1, 0, 0.4, 0; a missing neighbour counts as the value itself.
    expect(values).toEqual([(2 + 1 + 0) / 4, (0 + 1 + 0.4) / 4, (0.8 + 0 + 0) / 4, (0 + 0.4 + 0) / 4]);
  });
});

describe('region tags on a lane', () => {
  // Tags 130 px wide with their text, 40 px with it given up.
  const tag = (anchor: number, late = false): TagMeasure => ({ anchor, late, full: 130, least: 40 });

  it.each([
    ['one tag at its region', 500, 2, [tag(100)], [{ row: 0, left: 100, width: 130 }]],
    ['a late tag ends at its region', 500, 2, [tag(450, true)], [{ row: 0, left: 320, width: 130 }]],
    ['a tag near the end stays on the bar', 500, 2, [tag(420)], [{ row: 0, left: 370, width: 130 }]],
    ['two tags apart share the first row', 500, 2, [tag(0), tag(300)], [{ row: 0, left: 0, width: 130 }, { row: 0, left: 300, width: 130 }]],
    ['two close tags take a row each', 500, 2, [tag(100), tag(110)], [{ row: 0, left: 100, width: 130 }, { row: 1, left: 110, width: 130 }]],
    // 3:00, 3:18 and 3:36 of a 10-minute song on 211 px: the third shares the
    // first row; both give up text to 103.5 px and stand side by side.
    [
      'three close tags on two rows',
      211,
      2,
      [tag(63.3), tag(69.6), tag(75.9)],
      [
        { row: 0, left: 0, width: 103.5 },
        { row: 1, left: 69.6, width: 130 },
        { row: 0, left: 107.5, width: 103.5 },
      ],
    ],
    // On one row the first keeps its text; the second gives up what it must.
    ['two close tags on one row', 300, 1, [tag(10), tag(20)], [{ row: 0, left: 10, width: 130 }, { row: 0, left: 144, width: 130 }]],
    ['two close tags on a short row', 200, 1, [tag(10), tag(20)], [{ row: 0, left: 0, width: 98 }, { row: 0, left: 102, width: 98 }]],
  ])('%s', (_name, bar, rows, tags, places) => {
    const found = tagPlaces(bar, rows, tags);
    expect(found.map((p) => ({ row: p.row, left: Math.round(p.left * 10) / 10, width: Math.round(p.width * 10) / 10 }))).toEqual(places);
  });

  it('never lets two tags of a row meet while their stubs fit', () => {
    // Clusters of regions anywhere on the lane: up to four stubs fit a row of 211 px.
    for (const rows of [1, 2]) {
      for (let count = 2; count <= 4 * rows; count += 1) {
        for (let start = 0; start <= 211; start += 7) {
          const tags = Array.from({ length: count }, (_, i) => tag(Math.min(211, start + i * 6), start > 150));
          const found = tagPlaces(211, rows, tags);
          for (const [i, a] of found.entries()) {
            expect(a.left).toBeGreaterThanOrEqual(0);
            expect(a.left + a.width).toBeLessThanOrEqual(211 + 1e-9);
            for (const b of found.slice(i + 1)) {
              if (a.row === b.row) expect(Math.max(a.left, b.left) - Math.min(a.left + a.width, b.left + b.width)).toBeGreaterThanOrEqual(TAG_GAP_PX - 1e-9);
            }
          }
        }
      }
    }
  });
});

describe('the lane M and S act on', () => {
  const lanes = ['vocals', 'drums', 'bass', 'other'];
  it.each([
    ['the first before any is chosen', 0, 1],
    ['the one chosen last', 3, 3],
    ['the first when the chosen one is gone', 6, 1],
  ])('without a lane under the focus, %s', (_name, chosen, expected) => {
    expect(currentLane(null, lanes, chosen)).toBe(expected);
  });
});
