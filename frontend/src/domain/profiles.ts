// SPDX-License-Identifier: MIT
// Separation profiles, stem-count goals and quality levels, and the choice of a
// profile from a goal and a level. Profile ids are the worker's.
import type { StemId } from './stems';

export const PROFILE_IDS = [
  'fast',
  'quality',
  'max',
  'roformer',
  'hybrid',
  'six',
  'six_max',
  'six_premium',
  'kit_dj',
  'sing',
] as const;

export type ProfileId = (typeof PROFILE_IDS)[number];

export const GOAL_IDS = [2, 3, 4, 6, 8] as const;
export type GoalId = (typeof GOAL_IDS)[number];

export const QUALITY_IDS = ['fast', 'balanced', 'max'] as const;
export type QualityId = (typeof QUALITY_IDS)[number];

export interface ProfileRow {
  id: ProfileId;
  label: string;
  stems: GoalId;
  demucsModel: string;
  shifts: number;
  hint: string;
}

export const PROFILE_TABLE: readonly ProfileRow[] = [
  { id: 'fast', label: 'Separación estándar', stems: 4, demucsModel: 'htdemucs', shifts: 1, hint: '4 pistas · la opción más rápida, para cuando tienes prisa.' },
  { id: 'quality', label: 'Separación estándar', stems: 4, demucsModel: 'htdemucs_ft', shifts: 2, hint: '4 pistas · equilibrio entre calidad y tiempo.' },
  { id: 'max', label: 'Separación estándar', stems: 4, demucsModel: 'htdemucs_ft', shifts: 10, hint: 'Más pasadas de análisis. Requiere bastante más tiempo que el modo equilibrado.' },
  { id: 'roformer', label: 'Voz + instrumental', stems: 2, demucsModel: 'bs_roformer', shifts: 1, hint: 'Solo 2 pistas · máxima precisión y exportación de 24 bits en FLAC/WAV. Requiere más tiempo.' },
  { id: 'hybrid', label: 'Separación estándar', stems: 4, demucsModel: 'hybrid_roformer', shifts: 2, hint: 'Voz con mayor precisión y el resto de instrumentos por separado. Dos etapas de análisis.' },
  { id: 'six', label: 'Separación completa', stems: 6, demucsModel: 'htdemucs_6s', shifts: 2, hint: '6 pistas · incluye guitarra y piano.' },
  { id: 'six_max', label: 'Separación completa', stems: 6, demucsModel: 'htdemucs_6s', shifts: 10, hint: 'Incluye guitarra y piano con más pasadas. El tiempo de análisis aumenta.' },
  { id: 'six_premium', label: 'Separación completa', stems: 6, demucsModel: 'hybrid_roformer_6s', shifts: 2, hint: 'Voz con mayor precisión; batería, bajo, guitarra, piano y otros por separado.' },
  { id: 'kit_dj', label: 'Ziz UZ', stems: 8, demucsModel: 'kit_dj', shifts: 2, hint: '8 pistas · voz, voz principal, coros, bombo y caja · necesita modelos adicionales.' },
  { id: 'sing', label: 'Acompañamiento vocal', stems: 3, demucsModel: 'sing', shifts: 1, hint: 'Voz principal, coros e instrumental. Guarda además la pista de acompañamiento: instrumental + coros, sin voz principal.' },
];

export interface GoalRow {
  id: GoalId;
  name: string;
  detail: string;
}

export const GOAL_TABLE: readonly GoalRow[] = [
  { id: 2, name: 'Voz + instrumental', detail: 'Voz e instrumental limpios. Máxima precisión.' },
  { id: 3, name: 'Acompañamiento vocal', detail: 'Voz principal, coros e instrumental. Incluye la pista de acompañamiento sin voz principal.' },
  { id: 4, name: 'Separación estándar', detail: 'Voz, batería, bajo y resto.' },
  { id: 6, name: 'Separación completa', detail: 'Añade guitarra y piano.' },
  { id: 8, name: 'Ziz UZ', detail: 'Voz principal, coros, bombo, caja y más.' },
];

export interface QualityRow {
  id: QualityId;
  name: string;
  detail: string;
}

export const QUALITY_LEVELS: readonly QualityRow[] = [
  { id: 'fast', name: 'Rápida', detail: 'Borrador' },
  { id: 'balanced', name: 'Equilibrada', detail: 'Recomendada' },
  { id: 'max', name: 'Máxima', detail: 'Más lenta' },
];

export const QUALITY_CHOOSER: Readonly<Record<GoalId, Readonly<Record<QualityId, ProfileId>>>> = {
  2: { fast: 'roformer', balanced: 'roformer', max: 'roformer' },
  3: { fast: 'sing', balanced: 'sing', max: 'sing' },
  4: { fast: 'fast', balanced: 'quality', max: 'hybrid' },
  6: { fast: 'six', balanced: 'six_premium', max: 'six_max' },
  8: { fast: 'kit_dj', balanced: 'kit_dj', max: 'kit_dj' },
};

const FIRST_PROFILE = PROFILE_TABLE[0] as ProfileRow;

/** The row with that id, else the first row (`fast`). */
export function findProfile(id: string | null | undefined): ProfileRow {
  return PROFILE_TABLE.find((row) => row.id === id) ?? FIRST_PROFILE;
}

export function isKnownProfile(id: string | null | undefined): id is ProfileId {
  return PROFILE_TABLE.some((row) => row.id === id);
}

export function knownProfileOr(id: string | null | undefined): ProfileId {
  return isKnownProfile(id) ? id : 'quality';
}

export function isGoalId(n: number): n is GoalId {
  return (GOAL_IDS as readonly number[]).includes(n);
}

const FOUR_STEMS: readonly StemId[] = ['vocals', 'drums', 'bass', 'other'];

export function profileStems(id: string | null | undefined): readonly StemId[] {
  switch (id) {
    case 'kit_dj':
      return ['vocals', 'lead', 'backing', 'bass', 'kick', 'snare', 'drums_rest', 'other'];
    case 'sing':
      return ['lead', 'backing', 'instrumental'];
    case 'six':
    case 'six_max':
    case 'six_premium':
      return ['vocals', 'drums', 'bass', 'guitar', 'piano', 'other'];
    case 'roformer':
      return ['vocals', 'instrumental'];
    default:
      return FOUR_STEMS;
  }
}

/**
 * The stems of a result in display order: the profile's own stems that have a
 * file, then every other key of the map in its own order.
 */
export function orderResultStems(stems: Readonly<Record<string, string>>, profile: string | null | undefined): string[] {
  const keys = Object.keys(stems);
  const own = profileStems(profile);
  if (keys.length === 0) return [...own];
  const first = own.filter((id) => typeof stems[id] === 'string' && stems[id] !== '');
  const rest = keys.filter((key) => !first.includes(key as StemId));
  return [...first, ...rest];
}

export function trackCountCaps(n: number): string {
  return n === 1 ? '1 PISTA' : `${n} PISTAS`;
}

export function goalName(n: number): string {
  return GOAL_TABLE.find((goal) => goal.id === n)?.name ?? `${n} pistas`;
}

export function goalLine(n: number): string {
  return `${n} pistas · ${goalName(n)}`;
}

export function profileLine(id: string | null | undefined): string {
  const row = findProfile(id);
  return `${row.stems} pistas · ${row.label}`;
}

export function profileFor(goal: GoalId, level: QualityId): ProfileId {
  return QUALITY_CHOOSER[goal][level];
}

/** Whether a goal offers more than one profile across the quality levels. */
export function goalHasChoice(goal: GoalId): boolean {
  return new Set(Object.values(QUALITY_CHOOSER[goal])).size > 1;
}

export interface GoalAndQuality {
  goal: GoalId;
  quality: QualityId | null;
}

const GOAL_SEARCH_LEVELS: readonly QualityId[] = ['balanced', 'fast', 'max'];

/** The first chooser cell holding the profile; else its stem count and no level. */
export function goalOf(id: string | null | undefined): GoalAndQuality {
  for (const goal of GOAL_IDS) {
    for (const level of GOAL_SEARCH_LEVELS) {
      if (QUALITY_CHOOSER[goal][level] === id) return { goal, quality: level };
    }
  }
  return { goal: findProfile(id).stems, quality: null };
}

/** The profile for a new goal that keeps the current quality level. */
export function retarget(id: string | null | undefined, goal: GoalId): ProfileId {
  return profileFor(goal, goalOf(id).quality ?? 'balanced');
}
