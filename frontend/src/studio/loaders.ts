// SPDX-License-Identifier: MIT
// Fetching waveform peaks: the song's through a one-entry cache of the request
// in flight, the stems' all at once, each in a slot of its own.
import { useEffect, useState } from 'react';
import type { WaveformPeaks } from '../bridge/ipc';
import type { StudioSources } from './sources';

let inFlight: { path: string; request: Promise<WaveformPeaks> } | null = null;

function songRequest(sources: StudioSources, path: string): Promise<WaveformPeaks> {
  if (inFlight?.path === path) return inFlight.request;
  const request = sources.loadWaveform(path);
  const entry = { path, request };
  inFlight = entry;
  const settled = () => {
    if (inFlight === entry) inFlight = null;
  };
  request.then(settled, settled);
  return request;
}

export function useSongWaveform(sources: StudioSources, path: string): WaveformPeaks | null {
  const [kept, setKept] = useState<{ path: string; data: WaveformPeaks | null } | null>(null);
  useEffect(() => {
    if (path === '' || !sources.desktop) return;
    let current = true;
    songRequest(sources, path).then(
      (data) => current && setKept({ path, data }),
      () => current && setKept({ path, data: null }),
    );
    return () => {
      current = false;
    };
  }, [sources, path]);
  return kept?.path === path ? kept.data : null;
}

/**
 * The slot of a stem's waveform requests: one per stem, so that the stems
 * are asked for all at once and the native side decodes several together
 * (and answers at once those it decoded before), while a new map's request
 * for a stem still replaces the old map's request for that stem.
 */
export function stemSlot(id: string): string {
  return `stems:${id}`;
}

export function useStemWaveforms(
  sources: StudioSources,
  stems: Readonly<Record<string, string>>,
): Readonly<Record<string, WaveformPeaks>> {
  const [kept, setKept] = useState<{ stems: Readonly<Record<string, string>>; peaks: Record<string, WaveformPeaks> }>({
    stems,
    peaks: {},
  });
  useEffect(() => {
    setKept({ stems, peaks: {} });
    if (!sources.desktop) return;
    let current = true;
    // All at once rather than one after another in one "stems" slot: an
    // hour-long set of eight stems filled its lanes one by one over 24 s.
    // When the map is replaced its requests are released, so that their
    // decodes give way to the next map's; the peaks are kept for a later open.
    const slots: string[] = [];
    for (const [id, path] of Object.entries(stems)) {
      if (typeof path !== 'string' || path === '') continue;
      slots.push(stemSlot(id));
      sources.loadWaveform(path, stemSlot(id)).then(
        (data) => {
          if (current) setKept((prev) => (prev.stems === stems ? { stems, peaks: { ...prev.peaks, [id]: data } } : prev));
        },
        () => {
          // That lane keeps a flat waveform.
        },
      );
    }
    return () => {
      current = false;
      // Sent before the next map's requests, which it then never touches.
      if (slots.length > 0) sources.releaseWaveforms(slots).catch(() => undefined);
    };
  }, [sources, stems]);
  return kept.stems === stems ? kept.peaks : {};
}
