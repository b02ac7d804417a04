// SPDX-License-Identifier: MIT
// The analysis line of a result and the texts of history entries.
import type { Analysis, HistoryEntry, SeparationProgress } from '../bridge/ipc';
import { isKnownProfile, profileLine, trackCountCaps } from './profiles';

type ResultPayload = Pick<SeparationProgress, 'raw' | 'analysis' | 'sing_track'>;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The payload's `analysis`, else the one inside its `raw` line, else null. */
export function resultAnalysis(payload: Partial<ResultPayload>): Analysis | null {
  if (isObject(payload.analysis)) return payload.analysis;
  const inner = isObject(payload.raw) ? payload.raw.analysis : undefined;
  return isObject(inner) ? inner : null;
}

/** The sing-along track of a result: a non-empty text, else null. */
export function resultSingTrack(payload: Partial<ResultPayload>): string | null {
  const own = payload.sing_track;
  const track = own ?? (isObject(payload.raw) ? payload.raw.sing_track : undefined);
  return typeof track === 'string' && track !== '' ? track : null;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** "128 BPM · La menor · 8A": the parts present, tempo to one decimal. */
export function analysisText(analysis: Analysis | null | undefined): string {
  if (!analysis) return '';
  const parts: string[] = [];
  const bpm = analysis.bpm;
  if (typeof bpm === 'number' && Number.isFinite(bpm) && bpm !== 0) {
    parts.push(`${Math.round(bpm * 10) / 10} BPM`);
  }
  const key = text(analysis.key_es) || text(analysis.key);
  if (key) parts.push(key);
  const camelot = text(analysis.camelot);
  if (camelot) parts.push(camelot);
  return parts.join(' · ');
}

type EntryText = Pick<HistoryEntry, 'profile' | 'format' | 'analysis' | 'stemCount'>;

export function historyDetail(entry: EntryText): string {
  const parts = [isKnownProfile(entry.profile) ? profileLine(entry.profile) : 'Tipo desconocido'];
  if (typeof entry.format === 'string' && entry.format !== '') parts.push(entry.format.toUpperCase());
  const analysis = analysisText(entry.analysis);
  if (analysis) parts.push(analysis);
  return parts.join(' · ');
}

export function historyKind(entry: EntryText): string {
  return isKnownProfile(entry.profile) ? profileLine(entry.profile) : trackCountCaps(entry.stemCount).toLowerCase();
}

/** The n newest entries whose stems are all still on disk. */
export function recentSessions<T extends Pick<HistoryEntry, 'available' | 'createdAt'>>(entries: readonly T[], n = 3): T[] {
  return entries
    .filter((entry) => entry.available === true)
    .sort((a, b) => b.createdAt - a.createdAt)
    .slice(0, n);
}
