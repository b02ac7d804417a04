// SPDX-License-Identifier: MIT
// Where the stem player reads a stem's sound: decoded samples, a chunk at a
// time, from a position. In the desktop application the shell's asset
// server decodes the file with FFmpeg (its `?info` and `?pcm` queries,
// docs/shell-interface.md); in the browser preview the file's path is its
// address, its length is read from its head (FLAC, WAV) and the browser
// decodes it whole to play it.
import { monotonicNow } from '../common/time';

/** What the player knows of a stem before it plays it. */
export interface StemInfo {
  /** Its length in seconds. */
  length: number;
  /** The file's identity on disk (size, time, device, inode); null where none is told. */
  identity: string | null;
}

export interface StemChunk {
  /** Interleaved stereo samples. */
  samples: Float32Array;
  /** Their rate: the rate asked for, where the source can give it. */
  rate: number;
  /** The file's sound ends with these. */
  end: boolean;
}

/** One reading of a stem from a position, in order. */
export interface StemStream {
  /** The next chunk of at most `frames` frames; rejects with a StemReadError. */
  next(frames: number): Promise<StemChunk>;
  /** The identity of the file read, once its first chunk came; null where none is told. */
  readonly identity: string | null;
  /** Ends the reading: a chunk under way is dropped, the decode ended. */
  close(): void;
}

export interface StemSource {
  info(): Promise<StemInfo>;
  /** A reading from `from` seconds at `rate` Hz. */
  open(from: number, rate: number): StemStream;
}

/**
 * A failed read. `refused`: the file cannot be read there (refused,
 * missing, not decodable), which trying again does not mend; otherwise the
 * way to it failed (no answer, a dropped connection). `missing`: refused
 * for the file itself (gone, not allowed), not for its sound.
 */
export class StemReadError extends Error {
  constructor(
    message: string,
    readonly refused: boolean,
    readonly missing = false,
  ) {
    super(message);
    this.name = 'StemReadError';
  }
}

/**
 * The asset server's answers that say the file holds no sound to play
 * there (no such file, outside what the page may read, no sound FFmpeg
 * decodes, a request it cannot take): asking again does not mend them. Any
 * other failure (502: its drive failed a read or gave nothing in time) may
 * read the next time.
 */
const REFUSALS: ReadonlySet<number> = new Set([400, 403, 404, 415]);
/** Of those, the ones that say the file itself is not there to read (no such file, outside what the page may read). */
const MISSING: ReadonlySet<number> = new Set([403, 404]);

/** How long a stem's file has to tell what it is (ms). */
const INFO_TIMEOUT_MS = 10_000;
/** How long a full decoder table is tried again before the read fails (ms). */
const BUSY_RETRY_MS = 5000;
const BUSY_PAUSE_MS = 200;

function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(timer);
      reject(new StemReadError('closed', false));
    });
  });
}

async function ask(url: string, signal: AbortSignal): Promise<Response> {
  try {
    return await fetch(url, { signal, cache: 'no-store' });
  } catch (error) {
    throw new StemReadError(error instanceof Error ? error.message : String(error), false);
  }
}

/** The asset server's decoded sound of the file at `url` (its asset address). */
export function pcmSource(url: string): StemSource {
  return {
    async info() {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), INFO_TIMEOUT_MS);
      let told: { frames?: unknown; rate?: unknown; identity?: unknown };
      try {
        const response = await ask(`${url}?info`, abort.signal);
        if (!response.ok) throw new StemReadError(`info: ${response.status}`, REFUSALS.has(response.status));
        told = (await response.json()) as typeof told;
      } catch (error) {
        throw error instanceof StemReadError ? error : new StemReadError(String(error), false);
      } finally {
        clearTimeout(timer);
      }
      if (typeof told.frames !== 'number' || typeof told.rate !== 'number' || told.rate <= 0)
        throw new StemReadError('info: malformed', true);
      return { length: told.frames / told.rate, identity: typeof told.identity === 'string' ? told.identity : null };
    },
    open(from, rate) {
      return new PcmStream(url, from, rate);
    },
  };
}

class PcmStream implements StemStream {
  identity: string | null = null;
  private id: string | null = null;
  /** Frames given since `from`: where a stream the server ended meanwhile takes up again. */
  private given = 0;
  private readonly abort = new AbortController();

  constructor(
    private readonly url: string,
    private readonly from: number,
    private readonly rate: number,
  ) {}

  async next(frames: number): Promise<StemChunk> {
    const asked = Math.max(1, Math.round(frames));
    const busyUntil = monotonicNow() + BUSY_RETRY_MS;
    for (;;) {
      if (this.abort.signal.aborted) throw new StemReadError('closed', false);
      const opening = this.id === null;
      // Whole microseconds on the output's sample grid: every stem opened
      // at one position starts at the same sample.
      const at = (this.from + this.given / this.rate).toFixed(6);
      const query = opening ? `pcm&from=${at}&rate=${this.rate}&frames=${asked}` : `pcm&stream=${this.id}&frames=${asked}`;
      const response = await ask(`${this.url}?${query}`, this.abort.signal);
      if (response.status === 410 && !opening) {
        // Ended by the server (idle too long while the others were waited
        // for): opened again where it stood.
        this.id = null;
        continue;
      }
      if (response.status === 503 && monotonicNow() < busyUntil) {
        await pause(BUSY_PAUSE_MS, this.abort.signal);
        continue;
      }
      if (!response.ok) throw new StemReadError(`pcm: ${response.status}`, REFUSALS.has(response.status), MISSING.has(response.status));
      let bytes: ArrayBuffer;
      try {
        bytes = await response.arrayBuffer();
      } catch (error) {
        throw new StemReadError(error instanceof Error ? error.message : String(error), false);
      }
      if (opening) {
        this.id = response.headers.get('X-Trako-Stream');
        this.identity ??= response.headers.get('X-Trako-Identity');
      }
      const samples = new Float32Array(bytes, 0, Math.floor(bytes.byteLength / 8) * 2);
      this.given += samples.length / 2;
      return { samples, rate: this.rate, end: response.headers.get('X-Trako-End') === '1' };
    }
  }

  close(): void {
    if (this.abort.signal.aborted) return;
    this.abort.abort();
    if (this.id !== null) fetch(`${this.url}?pcm&stream=${this.id}&close`, { cache: 'no-store' }).catch(() => undefined);
  }
}

/**
 * The browser's own decode of the whole file at `url`, for the preview
 * outside the desktop application (short files only: it is held whole). The
 * samples come at the decoded file's rate.
 */
export function decodedSource(url: string, decode: (bytes: ArrayBuffer) => Promise<AudioBuffer> = decodeWhole): StemSource {
  let whole: Promise<AudioBuffer> | null = null;
  const load = () => {
    whole ??= (async () => {
      const response = await ask(url, new AbortController().signal);
      if (!response.ok) throw new StemReadError(`${response.status}`, true, MISSING.has(response.status));
      try {
        return await decode(await response.arrayBuffer());
      } catch (error) {
        throw new StemReadError(error instanceof Error ? error.message : String(error), true);
      }
    })();
    // A failure is tried again at the next use.
    whole.catch(() => {
      whole = null;
    });
    return whole;
  };
  return {
    async info() {
      // The length from the file's header: a long set is not decoded whole
      // only to be measured.
      return { length: await headerLength(url, load), identity: null };
    },
    open(from) {
      let at: number | null = null;
      let closed = false;
      return {
        identity: null,
        async next(frames) {
          const buffer = await load();
          if (closed) throw new StemReadError('closed', false);
          at ??= Math.min(buffer.length, Math.round(from * buffer.sampleRate));
          const count = Math.max(0, Math.min(Math.round(frames), buffer.length - at));
          const left = buffer.getChannelData(0);
          const right = buffer.numberOfChannels > 1 ? buffer.getChannelData(1) : left;
          const samples = new Float32Array(count * 2);
          for (let i = 0; i < count; i += 1) {
            samples[2 * i] = left[at + i]!;
            samples[2 * i + 1] = right[at + i]!;
          }
          at += count;
          return { samples, rate: buffer.sampleRate, end: at >= buffer.length };
        },
        close() {
          closed = true;
        },
      };
    },
  };
}

/** How much of a file's head is read for its length. */
const HEAD_BYTES = 65_536;

/**
 * The length in seconds that the head of a FLAC or WAV file tells (FLAC's
 * stream info, WAV's data size at its byte rate); null for any other head.
 */
export function lengthFromHead(head: ArrayBuffer): number | null {
  const view = new DataView(head);
  const tag = (at: number) => (at + 4 <= view.byteLength ? String.fromCharCode(...new Uint8Array(head, at, 4)) : '');
  if (tag(0) === 'fLaC' && view.byteLength >= 26 && (view.getUint8(4) & 0x7f) === 0) {
    // Stream info: the rate in 20 bits at byte 18, the frames in 36 bits at byte 21.
    const rate = (view.getUint8(18) << 12) | (view.getUint8(19) << 4) | (view.getUint8(20) >> 4);
    const frames = (view.getUint8(21) & 0x0f) * 2 ** 32 + view.getUint32(22);
    return rate > 0 && frames > 0 ? frames / rate : null;
  }
  if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let byteRate = 0;
  for (let at = 12; at + 8 <= view.byteLength; ) {
    const size = view.getUint32(at + 4, true);
    if (tag(at) === 'fmt ' && at + 20 <= view.byteLength) byteRate = view.getUint32(at + 16, true);
    if (tag(at) === 'data') return byteRate > 0 ? size / byteRate : null;
    at += 8 + size + (size % 2);
  }
  return null;
}

/** A stem's length from the head of its file, else from its whole decode. */
async function headerLength(url: string, load: () => Promise<AudioBuffer>): Promise<number> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), INFO_TIMEOUT_MS);
  try {
    const response = await fetch(url, { signal: abort.signal, cache: 'no-store', headers: { Range: `bytes=0-${HEAD_BYTES - 1}` } });
    if (!response.ok) throw new StemReadError(`${response.status}`, true);
    const length = lengthFromHead(await response.arrayBuffer());
    if (length !== null) return length;
  } catch (error) {
    if (error instanceof StemReadError) throw error;
    throw new StemReadError(error instanceof Error ? error.message : String(error), false);
  } finally {
    clearTimeout(timer);
  }
  return (await load()).duration;
}

function decodeWhole(bytes: ArrayBuffer): Promise<AudioBuffer> {
  // Decoded at the file's own length in seconds; 48 kHz is resampled from
  // whatever the file holds.
  const context = new OfflineAudioContext(2, 1, 48000);
  return context.decodeAudioData(bytes);
}
