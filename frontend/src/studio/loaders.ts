// SPDX-License-Identifier: MIT
// Fetching waveform peaks: the song's through a one-entry cache of the request
// in flight, the stems' one after another in the "stems" slot.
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
    void (async () => {
      for (const [id, path] of Object.entries(stems)) {
        if (!current) return;
        if (typeof path !== 'string' || path === '') continue;
        try {
          const data = await sources.loadWaveform(path, 'stems');
          if (current) setKept((prev) => (prev.stems === stems ? { stems, peaks: { ...prev.peaks, [id]: data } } : prev));
        } catch {
          // That lane keeps a flat waveform.
        }
      }
    })();
    return () => {
      current = false;
    };
  }, [sources, stems]);
  return kept.stems === stems ? kept.peaks : {};
}
