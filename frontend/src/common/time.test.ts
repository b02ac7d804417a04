// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { elapsedText, formatTrimTime, timeText } from './time';

describe('timeText', () => {
  it.each([
    [0, '0:00'],
    [65, '1:05'],
    [59.99, '0:59'],
    [4500, '75:00'],
    [-1, '0:00'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
  ])('%d s reads %s', (seconds, text) => {
    expect(timeText(seconds)).toBe(text);
  });
});

describe('formatTrimTime', () => {
  it.each([
    [0, '0:00.0'],
    [12.34, '0:12.3'],
    [59.96, '1:00.0'], // rounding carries into the minute
    [3600, '60:00.0'],
    [61.05, '1:01.1'],
    [-0.5, '0:00.0'],
    [Number.NaN, '0:00.0'],
  ])('%d s reads %s', (seconds, text) => {
    expect(formatTrimTime(seconds)).toBe(text);
  });
});

describe('elapsedText', () => {
  it.each([
    [65_000, '01:05'],
    [3_725_000, '1:02:05'],
    [999, '00:00'],
    [-5_000, '00:00'],
    [36_000_000, '10:00:00'],
  ])('%d ms since the start reads %s', (elapsed, text) => {
    expect(elapsedText(1_000_000, 1_000_000 + elapsed)).toBe(text);
  });

  it('reads 00:00 without a start', () => {
    expect(elapsedText(null, 5_000)).toBe('00:00');
    expect(elapsedText(undefined, 5_000)).toBe('00:00');
  });
});
