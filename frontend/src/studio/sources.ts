// SPDX-License-Identifier: MIT
// Where the Studio reads its stems' sound and waveform peaks: the shell's
// asset server, which decodes a stem from any position (the browser decodes
// the file whole in the preview, where the path itself is its address),
// `load_waveform` and `release_waveforms`.
import type { WaveformPeaks } from '../bridge/ipc';
import { shellBackend, type Backend } from '../bridge/port';
import { SHELL_GLOBAL } from '../bridge/shell';
import { decodedSource, pcmSource, type StemSource } from './stemSource';

export interface StudioSources {
  desktop: boolean;
  /** Where the player reads a stem file's sound. */
  stem(path: string): StemSource;
  /** Rejects with the command's error text. */
  loadWaveform(path: string, slot?: string): Promise<WaveformPeaks>;
  /** No lane waits for these slots' waveforms any more. */
  releaseWaveforms(slots: string[]): Promise<null>;
}

type Host = { [SHELL_GLOBAL]?: { assetUrl?: (path: string) => string } };

export function shellSources(backend: Backend = shellBackend()): StudioSources {
  return {
    desktop: backend.desktop,
    stem: (path) => {
      const toUrl = (globalThis as Host)[SHELL_GLOBAL]?.assetUrl;
      return typeof toUrl === 'function' ? pcmSource(toUrl(path)) : decodedSource(path);
    },
    loadWaveform: (path, slot) => backend.invoke('load_waveform', slot === undefined ? { path } : { path, slot }),
    releaseWaveforms: (slots) => backend.invoke('release_waveforms', { slots }),
  };
}
