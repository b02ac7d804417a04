// SPDX-License-Identifier: MIT
// The stages a separation goes through per profile, the current stage of a
// percentage, and the percentage shown, which never goes back during a run.
import { profileStems } from '../domain/profiles';
import type { StemId } from '../domain/stems';

export interface Stage {
  label: string;
  detail: string;
  /** Exclusive upper bound of the stage's percentage range. */
  until: number;
  /** Stems computed during the stage. */
  stems: readonly StemId[];
}

const PREPARE: Stage = { label: 'Preparar audio', detail: 'Leer el archivo', until: 16, stems: [] };
// 101, not 100, so that 100 % still falls inside the last stage.
const SAVE: Stage = { label: 'Guardar pistas', detail: 'Exportar archivos', until: 101, stems: [] };
const VOICE: Stage = { label: 'Aislar voz', detail: 'Voz limpia', until: 55, stems: ['vocals'] };
const LEAD_AND_BACKING = { label: 'Voz principal y coros', detail: 'Separar cada voz', stems: ['lead', 'backing'] } as const;

function middleStages(profile: string | null | undefined): Stage[] {
  switch (profile) {
    case 'roformer':
      return [{ label: 'Aislar voz', detail: 'Máxima precisión', until: 85, stems: ['vocals', 'instrumental'] }];
    case 'hybrid':
      return [
        VOICE,
        { label: 'Separar instrumentos', detail: 'Batería, bajo y resto', until: 85, stems: ['drums', 'bass', 'other'] },
      ];
    case 'six_premium':
      return [
        VOICE,
        {
          label: 'Separar instrumentos',
          detail: 'Batería, bajo, guitarra, piano y resto',
          until: 85,
          stems: ['drums', 'bass', 'guitar', 'piano', 'other'],
        },
      ];
    case 'kit_dj':
      return [
        VOICE,
        { label: 'Instrumentos', detail: 'Bajo y resto', until: 62, stems: ['bass', 'other'] },
        { ...LEAD_AND_BACKING, until: 72 },
        { label: 'Kit de batería', detail: 'Bombo, caja y resto', until: 88, stems: ['kick', 'snare', 'drums_rest'] },
      ];
    case 'sing':
      return [
        { label: 'Aislar voz', detail: 'Instrumental limpio', until: 55, stems: ['instrumental'] },
        { ...LEAD_AND_BACKING, until: 85 },
      ];
    default:
      return [{ label: 'Separar pistas', detail: 'Análisis del audio', until: 80, stems: profileStems(profile) }];
  }
}

export function stagesFor(profile: string | null | undefined): Stage[] {
  return [PREPARE, ...middleStages(profile), SAVE];
}

/** The index of the current stage for a stage name and the shown percentage. */
export function stageIndex(stages: readonly Stage[], stage: string | null | undefined, pct: number): number {
  const last = stages.length - 1;
  if (stage === 'done' || stage === 'finished') return last;
  // Every job but the premium one writes the song's full mix (at 12 %)
  // before any model runs: that write prepares the audio. Shown as the last
  // stage, it made the stage go back from "Guardar pistas" to the first two.
  if (stage === 'write') return pct < (stages[0]?.until ?? 0) ? 0 : last;
  if (stage === 'init' || stage === 'decode') return 0;
  const index = stages.findIndex((s) => s.until > pct);
  return index < 0 ? last : index;
}

/** The percentage to show: the report clamped to 0..100, never below the previous one. */
export function mergePct(previous: number | null | undefined, reported: unknown): number {
  const value = typeof reported === 'number' && !Number.isNaN(reported) ? Math.min(100, Math.max(0, reported)) : 0;
  return Math.max(previous ?? 0, value);
}
