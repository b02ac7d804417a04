// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import { sizeText } from './size';

describe('sizeText', () => {
  it.each([
    [300 * 1024, 'menos de 1 MB'],
    [524_288, '1 MB'],
    [60_000_000, '0,1 GB'],
    [0, '0 MB'],
    [1, 'menos de 1 MB'],
    [53_687_091, '51 MB'],
    [53_687_092, '0,1 GB'],
    [1.5 * 1024 ** 3, '1,5 GB'],
    [2.5 * 1024 * 1024, '3 MB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});
