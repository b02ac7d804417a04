// SPDX-License-Identifier: MIT
// The twelve stem ids in canonical order, with the label and colour shown for each.

export const STEM_IDS = [
  'vocals',
  'instrumental',
  'lead',
  'backing',
  'drums',
  'bass',
  'kick',
  'snare',
  'drums_rest',
  'guitar',
  'piano',
  'other',
] as const;

export type StemId = (typeof STEM_IDS)[number];

export interface StemInfo {
  id: StemId;
  label: string;
  color: string;
}

export const STEM_CATALOG: readonly StemInfo[] = [
  { id: 'vocals', label: 'Voz', color: '#FFB224' },
  { id: 'instrumental', label: 'Instrumental', color: '#A99BFF' },
  { id: 'lead', label: 'Voz principal', color: '#FFD27A' },
  { id: 'backing', label: 'Coros / adlibs', color: '#C98A1A' },
  { id: 'drums', label: 'Batería', color: '#FF6B57' },
  { id: 'bass', label: 'Bajo', color: '#3DD6C6' },
  { id: 'kick', label: 'Bombo', color: '#FF6B57' },
  { id: 'snare', label: 'Caja', color: '#FF9F8F' },
  { id: 'drums_rest', label: 'Resto batería', color: '#C24A3A' },
  { id: 'guitar', label: 'Guitarra', color: '#7CC4FF' },
  { id: 'piano', label: 'Piano', color: '#F48FD0' },
  { id: 'other', label: 'Otros / instrumental', color: '#A99BFF' },
];

export const DRUM_FAMILY: readonly StemId[] = ['drums', 'kick', 'snare', 'drums_rest'];

export function isStemId(id: string): id is StemId {
  return (STEM_IDS as readonly string[]).includes(id);
}

export function stemInfo(id: string): StemInfo | undefined {
  return STEM_CATALOG.find((stem) => stem.id === id);
}

/** Whether a result map holds a file for any of the twelve stems. */
export function hasAnyStem(stems: Readonly<Record<string, string>> | null | undefined): boolean {
  if (!stems) return false;
  return STEM_IDS.some((id) => typeof stems[id] === 'string' && stems[id] !== '');
}
