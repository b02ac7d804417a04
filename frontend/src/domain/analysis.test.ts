// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import type { Analysis, HistoryEntry } from '../bridge/ipc';
import { analysisText, historyDetail, historyKind, recentSessions, resultAnalysis, resultSingTrack } from './analysis';

describe('analysisText', () => {
  it.each<[Analysis | null, string]>([
    // 127.96 rounds to 128.0 and drops the zero decimal.
    [{ bpm: 127.96 }, '128 BPM'],
    [{ bpm: 92.25 }, '92.3 BPM'],
    [{ bpm: 0, key: 'A minor' }, 'A minor'],
    [{ bpm: 120, key: 'A minor', key_es: 'La menor', camelot: '8A' }, '120 BPM · La menor · 8A'],
    [{ key: 'C major', key_es: '' }, 'C major'],
    [{ camelot: '5B' }, '5B'],
    [{}, ''],
    [null, ''],
  ])('%j reads %j', (analysis, text) => {
    expect(analysisText(analysis)).toBe(text);
  });
});

describe('result members', () => {
  const raw = { analysis: { bpm: 100 }, sing_track: '/job/sing.wav' };

  it('takes the payload first, then its raw line', () => {
    expect(resultAnalysis({ analysis: { bpm: 90 }, raw })).toEqual({ bpm: 90 });
    expect(resultAnalysis({ raw })).toEqual({ bpm: 100 });
    expect(resultAnalysis({ raw: null })).toBeNull();
    expect(resultSingTrack({ raw })).toBe('/job/sing.wav');
    expect(resultSingTrack({ sing_track: '/own.wav', raw })).toBe('/own.wav');
  });

  it('keeps a sing-along track only when it is a non-empty text', () => {
    expect(resultSingTrack({ sing_track: '' })).toBeNull();
    expect(resultSingTrack({ raw: { sing_track: null } })).toBeNull();
    // A payload from outside may carry anything.
    const odd = JSON.parse('{"raw":{"sing_track":42}}') as Parameters<typeof resultSingTrack>[0];
    expect(resultSingTrack(odd)).toBeNull();
  });
});

const entry = (patch: Partial<HistoryEntry>): HistoryEntry => ({
  dir: '/jobs/a',
  input: '/music/a.mp3',
  songName: 'a',
  profile: 'quality',
  format: 'flac',
  createdAt: 1,
  analysis: null,
  stemCount: 4,
  available: true,
  requestedBy: null,
  ...patch,
});

describe('history texts', () => {
  it.each<[Partial<HistoryEntry>, string, string]>([
    [{}, '4 pistas · Separación estándar · FLAC', '4 pistas · Separación estándar'],
    [{ profile: 'kit_dj', format: null, analysis: { bpm: 124, camelot: '8A' } }, '8 pistas · Ziz UZ · 124 BPM · 8A', '8 pistas · Ziz UZ'],
    [{ profile: 'legacy', stemCount: 1, format: 'mp3' }, 'Tipo desconocido · MP3', '1 pista'],
    [{ profile: null, stemCount: 5 }, 'Tipo desconocido · FLAC', '5 pistas'],
  ])('entry %j', (patch, detail, kind) => {
    expect(historyDetail(entry(patch))).toBe(detail);
    expect(historyKind(entry(patch))).toBe(kind);
  });

  it('lists the three newest available sessions', () => {
    const entries = [
      entry({ dir: 'old', createdAt: 10 }),
      entry({ dir: 'gone', createdAt: 99, available: false }),
      entry({ dir: 'new', createdAt: 50 }),
      entry({ dir: 'mid', createdAt: 30 }),
      entry({ dir: 'older', createdAt: 5 }),
    ];
    expect(recentSessions(entries).map((e) => e.dir)).toEqual(['new', 'mid', 'old']);
    expect(recentSessions(entries, 1).map((e) => e.dir)).toEqual(['new']);
  });
});
