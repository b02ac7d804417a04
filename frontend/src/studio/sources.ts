// SPDX-License-Identifier: MIT
// Where the Studio reads its media and waveform peaks: asset addresses from the
// shell (the path itself in the browser preview), `load_waveform` and
// `release_waveforms`.
import type { WaveformPeaks } from '../bridge/ipc';
import { shellBackend, type Backend } from '../bridge/port';
import { SHELL_GLOBAL } from '../bridge/shell';

export interface StudioSources {
  desktop: boolean;
  /** The address a media element plays a local file from. */
  mediaUrl(path: string): string;
  /** Rejects with the command's error text. */
  loadWaveform(path: string, slot?: string): Promise<WaveformPeaks>;
  /** No lane waits for these slots' waveforms any more. */
  releaseWaveforms(slots: string[]): Promise<null>;
}

type Host = { [SHELL_GLOBAL]?: { assetUrl?: (path: string) => string } };

export function shellSources(backend: Backend = shellBackend()): StudioSources {
  return {
    desktop: backend.desktop,
    mediaUrl: (path) => {
      const toUrl = (globalThis as Host)[SHELL_GLOBAL]?.assetUrl;
      return typeof toUrl === 'function' ? toUrl(path) : path;
    },
    loadWaveform: (path, slot) => backend.invoke('load_waveform', slot === undefined ? { path } : { path, slot }),
    releaseWaveforms: (slots) => backend.invoke('release_waveforms', { slots }),
  };
}
