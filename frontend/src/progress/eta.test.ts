// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { etaText, separatingLine, shortEta } from './eta';

const MIN = 60_000;

describe('etaText', () => {
  it.each([
    // 60 s spent on half: 60 s left, one minute.
    [50, MIN, 'queda 1 min', '1 min'],
    // 30 min on 10 %: 270 min left = 4 h 30 min.
    [10, 30 * MIN, 'quedan 4 h 30 min', '4 h 30 min'],
    [2, 60 * MIN, 'calculando el tiempo', 'calculando'],
    [40, 7_999, 'calculando el tiempo', 'calculando'],
    [100, 10, 'terminando', 'terminando'],
    [120, 10, 'terminando', 'terminando'],
    // 10 s on 50 %: 10 s left.
    [50, 10_000, 'queda menos de 1 min', 'menos de 1 min'],
    // 2 min on 40 %: 180 s = 3 min.
    [40, 2 * MIN, 'quedan 3 min', '3 min'],
    // 20 min on 25 %: 60 min = 1 h.
    [25, 20 * MIN, 'quedan 1 h', '1 h'],
    // 37 min on 10 %: 333 min = 5 h 33 min.
    [10, 37 * MIN, 'quedan 5 h 33 min', '5 h 33 min'],
    // 61 s on 50 %: 61 s left rounds up to 2 min.
    [50, 61_000, 'quedan 2 min', '2 min'],
    [Number.NaN, MIN, 'calculando el tiempo', 'calculando'],
  ])('%d %% after %d ms: %j', (pct, elapsed, text, short) => {
    expect(etaText(pct, elapsed)).toBe(text);
    expect(shortEta(pct, elapsed)).toBe(short);
  });

  it('writes the running row line', () => {
    // The percentage shows rounded; the estimate uses it as reported:
    // 60 s × 50.4 / 49.6 = 61 s left, which rounds up to 2 min.
    expect(separatingLine(49.6, MIN)).toBe('Separando · 50 % · quedan 2 min');
    expect(separatingLine(50, MIN)).toBe('Separando · 50 % · queda 1 min');
  });
});
