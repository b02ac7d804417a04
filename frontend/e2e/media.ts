// SPDX-License-Identifier: MIT
// Tone stems made by FFmpeg, one frequency per stem, served from a second
// origin the way the shell's asset scheme serves them: byte ranges and CORS.
import { execFile } from 'node:child_process';
import { createReadStream } from 'node:fs';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';
import type { Page, Route } from 'playwright-core';
import { productionPolicy } from './policy';
import { launchBrowser, type Browser } from './browser';
import { script } from './harness';
import { servePage, type PageServer } from './server';

const run = promisify(execFile);

const TYPES: Record<string, string> = { wav: 'audio/wav', flac: 'audio/flac', mp3: 'audio/mpeg' };

export interface Tone {
  name: string;
  /** The tone's pitch; 0 for digital silence. */
  hz: number;
  seconds: number;
  format: 'wav' | 'flac' | 'mp3';
  /** An MP3's bit rate in kbit/s; 64 unless given. */
  kbps?: number;
}

/**
 * Writes a tone file at half scale, in the stem writer's formats. Silence is
 * written small instead: 8 kHz mono, as FLAC in 65,535-sample frames, so a
 * three-hour stem is 26 KB and the player still reads its real length.
 */
export async function writeTone(dir: string, tone: Tone): Promise<string> {
  const path = join(dir, `${tone.name}.${tone.format}`);
  const silent = tone.hz === 0;
  const codec =
    tone.format === 'mp3'
      ? ['-c:a', 'libmp3lame', '-b:a', `${tone.kbps ?? 64}k`]
      : tone.format === 'flac'
        ? ['-c:a', 'flac', ...(silent ? ['-frame_size', '65535'] : [])]
        : ['-c:a', 'pcm_s16le'];
  const source = silent
    ? ['-i', 'anullsrc=r=8000:cl=mono', '-t', String(tone.seconds)]
    : ['-i', `sine=frequency=${tone.hz}:sample_rate=44100:duration=${tone.seconds}`, '-af', 'volume=0.5', '-ac', '2'];
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', ...source, ...codec, path]);
  return path;
}

const silences = new Map<string, Promise<Buffer>>();

/** A silent FLAC stem of `seconds`, written in `dir` once and read from there. */
export function silentStem(dir: string, seconds: number): Promise<Buffer> {
  const path = join(dir, `silence-${seconds}.flac`);
  let made = silences.get(path);
  if (!made) {
    made = writeTone(dir, { name: `silence-${seconds}`, hz: 0, seconds, format: 'flac' }).then(() => readFile(path));
    silences.set(path, made);
  }
  return made;
}

/**
 * Answers a routed media request with `body`, honouring a byte range as the
 * shell's asset scheme does, so that a media element can seek in it.
 */
export function fulfillMedia(route: Route, body: Buffer, contentType: string): Promise<void> {
  const range = /^bytes=(\d*)-(\d*)$/.exec(route.request().headers().range ?? '');
  if (!range) return route.fulfill({ status: 200, contentType, body, headers: { 'Accept-Ranges': 'bytes' } });
  const start = range[1] ? Number(range[1]) : Math.max(0, body.length - Number(range[2]));
  const end = range[1] && range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
  if (start >= body.length || start > end) return route.fulfill({ status: 416, headers: { 'Content-Range': `bytes */${body.length}` } });
  return route.fulfill({
    status: 206,
    contentType,
    body: body.subarray(start, end + 1),
    headers: { 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${start}-${end}/${body.length}` },
  });
}

export interface MediaServer {
  origin: string;
  dir: string;
  /** The address of a file in the folder. */
  url(path: string): string;
  /**
   * The next request for the file `name` gets its head and `bytes` bytes of
   * its body, and then nothing more: a response that never finishes.
   */
  stallOnce(name: string, bytes: number): void;
  /**
   * The next request for the file `name` gets `bytes` bytes of its body and
   * then nothing more, and every later one its head alone: a file that stops
   * for good.
   */
  stallForGood(name: string, bytes: number): void;
  /** Every later request for the file `name` is refused: a file that can no longer be read. */
  refuse(name: string): void;
  /** The file `name` is served as it is again. */
  heal(name: string): void;
  close(): Promise<void>;
}

export async function serveMedia(): Promise<MediaServer> {
  const dir = await mkdtemp(join(tmpdir(), 'trako-tones-'));
  const stalls = new Map<string, { bytes: number; forGood: boolean }>();
  const refused = new Set<string>();
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const name = basename(decodeURIComponent(url.pathname));
    const file = join(dir, name);
    const cors = { 'Access-Control-Allow-Origin': '*', 'Accept-Ranges': 'bytes' };
    stat(file).then(
      async (info) => {
        const type = TYPES[name.split('.').pop() ?? ''] ?? 'application/octet-stream';
        const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
        if (refused.has(name)) {
          res.writeHead(404, cors).end();
          return;
        }
        const stall = stalls.get(name);
        if (stall !== undefined) {
          if (stall.forGood) stalls.set(name, { bytes: 0, forGood: true });
          else stalls.delete(name);
          const start = range?.[1] ? Number(range[1]) : 0;
          res.writeHead(range ? 206 : 200, {
            ...cors,
            'Content-Type': type,
            'Content-Length': info.size - start,
            ...(range ? { 'Content-Range': `bytes ${start}-${info.size - 1}/${info.size}` } : {}),
          });
          res.write((await readFile(file)).subarray(start, start + stall.bytes));
          return;
        }
        if (!range) {
          res.writeHead(200, { ...cors, 'Content-Type': type, 'Content-Length': info.size });
          createReadStream(file).pipe(res);
          return;
        }
        const start = range[1] ? Number(range[1]) : Math.max(0, info.size - Number(range[2]));
        const end = range[1] && range[2] ? Math.min(Number(range[2]), info.size - 1) : info.size - 1;
        if (start >= info.size || start > end) {
          res.writeHead(416, { ...cors, 'Content-Range': `bytes */${info.size}` }).end();
          return;
        }
        res.writeHead(206, {
          ...cors,
          'Content-Type': type,
          'Content-Length': end - start + 1,
          'Content-Range': `bytes ${start}-${end}/${info.size}`,
        });
        createReadStream(file, { start, end }).pipe(res);
      },
      () => res.writeHead(404, cors).end(),
    );
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = server.address();
  const origin = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  return {
    origin,
    dir,
    url: (path) => `${origin}/${encodeURIComponent(basename(path))}`,
    stallOnce: (name, bytes) => stalls.set(name, { bytes, forGood: false }),
    stallForGood: (name, bytes) => stalls.set(name, { bytes, forGood: true }),
    refuse: (name) => refused.add(name),
    heal: (name) => {
      refused.delete(name);
      stalls.delete(name);
    },
    close: async () => {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      await rm(dir, { recursive: true, force: true });
    },
  };
}

export interface AudioHarness {
  browser: Browser;
  server: PageServer;
  media: MediaServer;
  close(): Promise<void>;
}

/** The screen page under the production policy, with the tone server allowed as a media source. */
export async function startAudioHarness(): Promise<AudioHarness> {
  const media = await serveMedia();
  const policy = productionPolicy().replace("media-src 'self'", `media-src 'self' ${media.origin}`);
  const server = await servePage(join(import.meta.dirname, '..', 'dist-harness'), policy);
  const browser = await launchBrowser();
  return {
    browser,
    server,
    media,
    close: async () => {
      await browser.close();
      await server.close();
      await media.close();
    },
  };
}

/** Points the fake shell's asset addresses at the tone server, which serves each file by its name. */
export function assetsFromMedia(page: Page, media: Pick<MediaServer, 'origin'>): Promise<void> {
  return script(
    page,
    (fake, origin) => {
      const shell = fake as unknown as { assetUrl: (path: string) => string };
      shell.assetUrl = (path: string) => `${origin}/${encodeURIComponent(path.split('/').pop() ?? '')}`;
    },
    media.origin,
  );
}
