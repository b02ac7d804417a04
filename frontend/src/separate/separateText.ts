// SPDX-License-Identifier: MIT
// The Separate screen's layout and words, from the separation state.
import type { SeparationState } from '../controllers/SeparationController';
import { findProfile, goalHasChoice, goalOf, type QualityId } from '../domain/profiles';
import { queueStarted } from '../queue/queue';

export type Layout = 'queue' | 'multi' | 'single';

export const SINGLE_MODE_NOTE = 'Este tipo tiene un único modo, ya ajustado a la máxima calidad.';

type View = Pick<
  SeparationState,
  'desktop' | 'checking' | 'inputPath' | 'queueMode' | 'unavailable' | 'canStart' | 'queue' | 'pendingCount' | 'model' | 'format'
>;

export function layoutOf(s: Pick<SeparationState, 'queue'>): Layout {
  if (queueStarted(s.queue)) return 'queue';
  return s.queue.length > 1 ? 'multi' : 'single';
}

export function blockingMessage(s: View): string | null {
  if (!s.desktop) return 'Abre la aplicación de escritorio para separar.';
  if (s.checking) return 'Comprobando el equipo…';
  if (s.inputPath === '' && !s.queueMode) return 'Primero elige una canción.';
  if (s.unavailable) return s.unavailable;
  if (s.canStart) return null;
  return 'El equipo no está listo. Revisa su estado en la parte superior.';
}

export function startLabel(s: View, layout: Layout): string {
  if (layout === 'queue') return s.pendingCount === 1 ? 'Separar 1 canción' : `Separar ${s.pendingCount} canciones`;
  if (layout === 'multi') return `Separar ${s.queue.length} canciones`;
  return `Separar ${findProfile(s.model).stems} pistas`;
}

export function statusLine(s: View, layout: Layout): string {
  const blocking = blockingMessage(s);
  if (blocking) return blocking;
  if (layout === 'single' && s.model === 'roformer' && s.format === 'mp3') {
    return 'MP3 comprime con pérdida. Elige FLAC o WAV para conservar los 24 bits.';
  }
  if (layout === 'queue') return 'Las canciones en espera se procesan en este equipo, una tras otra.';
  if (layout === 'multi') {
    return `Se separarán ${s.queue.length} canciones, cada una con su tipo de separación. Se procesan en este equipo, una tras otra.`;
  }
  return 'Se procesa en este equipo. El original no se toca.';
}

/** The level all counted profiles share, none when they differ; none counted gives the note. */
export function qualityChoice(s: View, layout: Layout): { shown: boolean; selected: QualityId | null } {
  const profiles =
    layout === 'queue'
      ? s.queue.filter((item) => item.status === 'pending').map((item) => item.model)
      : layout === 'multi'
        ? s.queue.map((item) => item.model)
        : [s.model];
  const counted = profiles.filter((profile) => goalHasChoice(goalOf(profile).goal));
  if (counted.length === 0) return { shown: false, selected: null };
  const levels = new Set(counted.map((profile) => goalOf(profile).quality));
  const [only] = [...levels];
  return { shown: true, selected: levels.size === 1 && only ? only : null };
}

