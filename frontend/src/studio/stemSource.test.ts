// SPDX-License-Identifier: MIT
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, describe, expect, it, vi } from 'vitest';
import { StemReadError, lengthFromHead, pcmSource } from './stemSource';

const dir = mkdtempSync(join(tmpdir(), 'trako-heads-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

/** The first 64 KiB of a file FFmpeg writes from `source` for `seconds`. */
function head(name: string, source: string, seconds: number, codec: string[]): ArrayBuffer {
  const path = join(dir, name);
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', source, '-t', String(seconds), ...codec, path]);
  const bytes = readFileSync(path).subarray(0, 65_536);
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}

describe('a stem length read from the head of its file', () => {
  it.each([
    { name: 'a.flac', source: 'anullsrc=r=8000:cl=mono', seconds: 10800, codec: ['-c:a', 'flac'], length: 10800 },
    { name: 'b.flac', source: 'sine=frequency=440:sample_rate=44100', seconds: 2.5, codec: ['-ac', '2', '-c:a', 'flac'], length: 2.5 },
    { name: 'c.wav', source: 'sine=frequency=440:sample_rate=48000', seconds: 3.25, codec: ['-ac', '2', '-c:a', 'pcm_s16le'], length: 3.25 },
    { name: 'd.wav', source: 'anullsrc=r=22050:cl=mono', seconds: 7, codec: ['-c:a', 'pcm_s24le'], length: 7 },
  ])(
    '$name: $length s',
    ({ name, source, seconds, codec, length }) => {
      expect(lengthFromHead(head(name, source, seconds, codec))).toBeCloseTo(length, 3);
    },
    // Three hours of FLAC made by FFmpeg: seconds on a busy machine.
    60_000,
  );

  it('is none for another format or a cut head', () => {
    expect(lengthFromHead(head('e.mp3', 'sine=frequency=440', 1, ['-c:a', 'libmp3lame']))).toBeNull();
    expect(lengthFromHead(new TextEncoder().encode('RIFF\0\0\0\0WAVEfmt ').buffer)).toBeNull();
    expect(lengthFromHead(new ArrayBuffer(0))).toBeNull();
  });
});

describe("a stem's sound the asset server refuses", () => {
  afterEach(() => vi.unstubAllGlobals());

  // Only a file refused itself may be back at the next look; a sound that
  // does not decode stays so until the file changes.
  it.each([
    { status: 404, refused: true, missing: true },
    { status: 403, refused: true, missing: true },
    { status: 415, refused: true, missing: false },
    { status: 400, refused: true, missing: false },
    { status: 502, refused: false, missing: false },
  ])('$status: refused $refused, the file missing $missing', async ({ status, refused, missing }) => {
    vi.stubGlobal('fetch', () => Promise.resolve(new Response(null, { status })));
    const error: unknown = await pcmSource('http://asset/bass.mp3').open(0, 48000).next(4800).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(StemReadError);
    expect(error).toMatchObject({ refused, missing });
  });
});
