// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import {
  GOAL_IDS,
  PROFILE_TABLE,
  findProfile,
  goalHasChoice,
  goalLine,
  goalName,
  goalOf,
  knownProfileOr,
  orderResultStems,
  profileFor,
  profileLine,
  profileStems,
  retarget,
  trackCountCaps,
  type GoalId,
  type QualityId,
} from './profiles';

describe('profile lookup', () => {
  it('finds the fast row, normalises to quality and has four stems for an unknown id', () => {
    expect(findProfile('nope').id).toBe('fast');
    expect(knownProfileOr('nope')).toBe('quality');
    expect(knownProfileOr('kit_dj')).toBe('kit_dj');
    expect(profileStems('nope')).toEqual(['vocals', 'drums', 'bass', 'other']);
  });

  it.each([
    ['kit_dj', ['vocals', 'lead', 'backing', 'bass', 'kick', 'snare', 'drums_rest', 'other']],
    ['sing', ['lead', 'backing', 'instrumental']],
    ['six', ['vocals', 'drums', 'bass', 'guitar', 'piano', 'other']],
    ['six_max', ['vocals', 'drums', 'bass', 'guitar', 'piano', 'other']],
    ['six_premium', ['vocals', 'drums', 'bass', 'guitar', 'piano', 'other']],
    ['roformer', ['vocals', 'instrumental']],
    ['hybrid', ['vocals', 'drums', 'bass', 'other']],
  ])('gives %s its stem set', (profile, stems) => {
    expect(profileStems(profile)).toEqual(stems);
  });

  it('has a stem set as long as every row says', () => {
    for (const row of PROFILE_TABLE) expect(profileStems(row.id)).toHaveLength(row.stems);
  });
});

describe('goals and quality levels', () => {
  it.each<[string, GoalId, QualityId | null]>([
    ['roformer', 2, 'balanced'],
    ['sing', 3, 'balanced'],
    ['kit_dj', 8, 'balanced'],
    ['fast', 4, 'fast'],
    ['quality', 4, 'balanced'],
    ['hybrid', 4, 'max'],
    ['six', 6, 'fast'],
    ['six_premium', 6, 'balanced'],
    ['six_max', 6, 'max'],
    // In no cell of the chooser: the stem count, no level.
    ['max', 4, null],
    ['unknown', 4, null],
  ])('goalOf(%s) is goal %i at level %s', (profile, goal, quality) => {
    expect(goalOf(profile)).toEqual({ goal, quality });
  });

  it.each<[string, GoalId, string]>([
    ['max', 6, 'six_premium'], // no level: balanced
    ['hybrid', 6, 'six_max'], // keeps max
    ['kit_dj', 4, 'quality'], // balanced
    ['fast', 6, 'six'],
    ['six_max', 4, 'hybrid'],
    ['quality', 2, 'roformer'],
    ['sing', 8, 'kit_dj'],
  ])('retarget(%s, %i) is %s', (profile, goal, expected) => {
    expect(retarget(profile, goal)).toBe(expected);
  });

  it('offers a choice of quality only for goals 4 and 6', () => {
    expect(GOAL_IDS.filter(goalHasChoice)).toEqual([4, 6]);
  });

  it('never chooses the max profile', () => {
    const cells = GOAL_IDS.flatMap((goal) => (['fast', 'balanced', 'max'] as const).map((q) => profileFor(goal, q)));
    expect(cells).not.toContain('max');
  });
});

describe('count texts', () => {
  it.each([
    [1, '1 PISTA'],
    [2, '2 PISTAS'],
    [8, '8 PISTAS'],
  ])('trackCountCaps(%i) is %s', (n, text) => {
    expect(trackCountCaps(n)).toBe(text);
  });

  it('names goals from the table and other counts by number', () => {
    expect(goalName(3)).toBe('Acompañamiento vocal');
    expect(goalName(5)).toBe('5 pistas');
    expect(goalLine(8)).toBe('8 pistas · Ziz UZ');
    expect(profileLine('six_premium')).toBe('6 pistas · Separación completa');
    expect(profileLine('bogus')).toBe('4 pistas · Separación estándar');
  });
});

describe('orderResultStems', () => {
  it('gives the profile set for an empty result', () => {
    expect(orderResultStems({}, 'roformer')).toEqual(['vocals', 'instrumental']);
  });

  it('puts the profile stems with files first, then other keys in map order', () => {
    const stems = { other: '/o.wav', extra: '/x.wav', vocals: '', drums: '/d.wav', bass: '/b.wav' };
    // vocals has an empty path, so it moves behind, at its own place in the map.
    expect(orderResultStems(stems, 'fast')).toEqual(['drums', 'bass', 'other', 'extra', 'vocals']);
  });
});
