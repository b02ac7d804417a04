// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { laneKey, laneValueText, markLane } from './laneKeys';

describe('lane keys', () => {
  it('moves the playhead by one or five seconds, to either end, and marks with I and O', () => {
    const seek = (key: string, shift: boolean, time: number) => {
      const action = laneKey(key, shift, false);
      return action?.kind === 'seek' ? action.to(time, 30) : null;
    };
    expect([seek('ArrowRight', false, 10), seek('ArrowLeft', true, 3), seek('End', false, 3), seek('ArrowUp', true, 28)]).toEqual([
      11, 0, 30, 30,
    ]);
    expect(laneKey('i', false, false)).toEqual({ kind: 'mark', which: 'start' });
    expect(laneKey('O', true, false)).toEqual({ kind: 'mark', which: 'end' });
    expect(laneKey('Enter', false, false)).toEqual({ kind: 'mark', which: 'next' });
    expect(laneKey('i', false, true)).toBeNull();
    expect(laneKey('m', false, false)).toBeNull();
  });

  it('makes a selection from two marks in either order, and moves one end of a selection', () => {
    const first = markLane('vocals', 'end', 8, 30, null, null);
    expect(first).toEqual({ selection: null, mark: { stem: 'vocals', time: 8 } });
    const both = markLane('vocals', 'start', 3, 30, first.selection, first.mark);
    expect(both).toEqual({ selection: { stem: 'vocals', start: 3, end: 8 }, mark: null });
    expect(markLane('vocals', 'end', 12, 30, both.selection, null).selection).toEqual({ stem: 'vocals', start: 3, end: 12 });
    // Enter marks one end, then the other; on a selection it starts a new one.
    const marked = markLane('vocals', 'next', 9, 30, both.selection, null);
    expect(marked).toEqual({ selection: null, mark: { stem: 'vocals', time: 9 } });
    expect(markLane('vocals', 'next', 6, 30, marked.selection, marked.mark).selection).toEqual({ stem: 'vocals', start: 6, end: 9 });
    // A mark on another lane starts over there; the other lane's selection stays.
    expect(markLane('drums', 'start', 5, 30, both.selection, null)).toEqual({ selection: both.selection, mark: { stem: 'drums', time: 5 } });
  });

  it('reads the time, then the selection or the mark, then the silenced regions', () => {
    expect(laneValueText(5, { stem: 'vocals', start: 3, end: 8 }, null, 1)).toBe(
      '0:05.0, selección de 0:03.0 a 0:08.0, Supr la silencia, 1 región silenciada',
    );
    expect(laneValueText(5, null, { stem: 'vocals', time: 4 }, 2)).toBe('0:05.0, marcado 0:04.0, 2 regiones silenciadas');
  });
});
