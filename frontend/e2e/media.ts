// SPDX-License-Identifier: MIT
// Tone stems made by FFmpeg, one frequency per stem, served from a second
// origin the way the shell's asset server serves them: byte ranges and CORS,
// and a stem's decoded sound (its `?info` and `?pcm` queries,
// docs/shell-interface.md), decoded by FFmpeg a chunk per request.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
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

/**
 * One FFmpeg decode of a stem, read a chunk at a time: what FFmpeg writes is
 * queued, FFmpeg held (its output paused) while a few chunks wait.
 */
class Decode {
  private readonly queue: Buffer[] = [];
  private queued = 0;
  private ended = false;
  private failed = false;
  private wake: (() => void) | null = null;
  constructor(
    readonly file: string,
    private readonly child: ChildProcess,
  ) {
    const out = child.stdout!;
    out.on('data', (piece: Buffer) => {
      this.queue.push(piece);
      this.queued += piece.length;
      if (this.queued > 4 << 20) out.pause();
      this.wake?.();
    });
    child.on('close', (code) => {
      this.ended = true;
      this.failed = code !== 0 && code !== null;
      this.wake?.();
    });
  }

  /** Up to `bytes` bytes, fewer only at the end; null when FFmpeg failed. */
  async take(bytes: number): Promise<{ data: Buffer; end: boolean } | null> {
    while (this.queued < bytes && !this.ended) {
      this.child.stdout!.resume();
      await new Promise<void>((resolve) => (this.wake = resolve));
      this.wake = null;
    }
    if (this.failed) return null;
    const all = Buffer.concat(this.queue.splice(0));
    const data = all.subarray(0, Math.min(bytes, all.length - (all.length % 8)));
    const rest = all.subarray(data.length);
    this.queued = rest.length;
    if (rest.length > 0) this.queue.push(rest);
    if (this.queued <= 4 << 20) this.child.stdout!.resume();
    return { data, end: this.ended && this.queued === 0 };
  }

  close(): void {
    this.child.kill('SIGKILL');
  }
}

function identityOf(info: { size: number; mtimeMs: number; dev: number; ino: number }): string {
  return `${info.size}-${Math.round(info.mtimeMs * 1e6)}-${info.dev}-${info.ino}`;
}

const measured = new Map<string, Promise<{ frames: number; rate: number }>>();

/**
 * A file's length in frames at its own rate, as FFmpeg decodes it (a header
 * may tell more than a file cut short holds), once per identity.
 */
function probe(file: string, identity: string): Promise<{ frames: number; rate: number }> {
  let length = measured.get(identity);
  if (!length) {
    length = (async () => {
      const { stdout } = await run('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=sample_rate', '-of', 'json', file]);
      const rate = Number((JSON.parse(stdout) as { streams: { sample_rate: string }[] }).streams[0]?.sample_rate);
      const { stdout: bytes } = await run('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-f', 'u8', 'pipe:1'], {
        encoding: 'buffer',
        maxBuffer: 1 << 30,
      });
      return { frames: bytes.length, rate };
    })();
    measured.set(identity, length);
  }
  return length;
}

const SOUND_HEADERS = { 'Access-Control-Expose-Headers': 'X-Trako-Stream, X-Trako-Identity, X-Trako-End' };

export interface MediaServer {
  origin: string;
  dir: string;
  /** The address of a file in the folder. */
  url(path: string): string;
  /**
   * The next request for the file `name` (its bytes or a chunk of its
   * sound) gets its head and `bytes` bytes of its body, and then nothing
   * more: a response that never finishes.
   */
  stallOnce(name: string, bytes: number): void;
  /**
   * The next request for the file `name` gets `bytes` bytes of its body and
   * then nothing more, and every later one its head alone: a file that stops
   * for good.
   */
  stallForGood(name: string, bytes: number): void;
  /** Decodes running now. */
  decodes(): number;
  /** Every later request for the file `name` is refused: a file that can no longer be read. */
  refuse(name: string): void;
  /**
   * Every later chunk of the file `name`'s sound fails as the asset server
   * fails one whose drive fails reads (502); what it is still tells.
   */
  failReads(name: string): void;
  /** The file `name` is served as it is again. */
  heal(name: string): void;
  close(): Promise<void>;
}

export async function serveMedia(): Promise<MediaServer> {
  const dir = await mkdtemp(join(tmpdir(), 'trako-tones-'));
  const stalls = new Map<string, { bytes: number; forGood: boolean }>();
  const refused = new Set<string>();
  const failing = new Set<string>();
  const decodes = new Map<string, Decode>();
  /** Takes the stall set for `name`, if any: the response's body is cut at its bytes. */
  const stallOf = (name: string) => {
    const stall = stalls.get(name);
    if (stall === undefined) return undefined;
    if (stall.forGood) stalls.set(name, { bytes: 0, forGood: true });
    else stalls.delete(name);
    return stall;
  };
  const sound = async (_req: IncomingMessage, res: ServerResponse, url: URL, name: string, file: string) => {
    const cors = { 'Access-Control-Allow-Origin': '*', ...SOUND_HEADERS };
    const q = url.searchParams;
    const info = await stat(file).catch(() => null);
    if (!info || refused.has(name)) {
      res.writeHead(404, cors).end();
      return;
    }
    if (q.has('info')) {
      const { frames, rate } = await probe(file, identityOf(info));
      const body = JSON.stringify({ frames, rate, identity: identityOf(info) });
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json', 'X-Trako-Identity': identityOf(info) }).end(body);
      return;
    }
    const id = q.get('stream');
    if (q.has('close')) {
      if (id) decodes.get(id)?.close();
      if (id) decodes.delete(id);
      res.writeHead(204, cors).end();
      return;
    }
    if (failing.has(name)) {
      res.writeHead(502, cors).end();
      return;
    }
    const frames = Number(q.get('frames'));
    const headers: Record<string, string> = { ...cors, 'Content-Type': 'application/octet-stream' };
    let decode: Decode | undefined;
    let stream = id;
    if (id) {
      decode = decodes.get(id);
      if (!decode || decode.file !== file) {
        res.writeHead(410, cors).end();
        return;
      }
    } else {
      const from = Number(q.get('from'));
      const lead = Math.max(0, from - 0.2);
      const child = spawn('ffmpeg', [
        ...['-hide_banner', '-nostdin', '-loglevel', 'error', '-ss', lead.toFixed(6), '-i', file, '-ss', (from - lead).toFixed(6)],
        ...['-map', '0:a:0', '-vn', '-ac', '2', '-ar', String(q.get('rate')), '-f', 'f32le', 'pipe:1'],
      ], { stdio: ['ignore', 'pipe', 'ignore'] });
      stream = randomBytes(16).toString('hex');
      decode = new Decode(file, child);
      decodes.set(stream, decode);
      headers['X-Trako-Identity'] = identityOf(info);
    }
    const stall = stallOf(name);
    // A request the page dropped: its chunk went nowhere, the decode cannot go on.
    res.on('close', () => {
      if (res.writableFinished) return;
      decode.close();
      decodes.delete(stream!);
    });
    const chunk = await decode.take(frames * 8);
    if (!chunk) {
      decodes.delete(stream!);
      res.writeHead(502, cors).end();
      return;
    }
    if (chunk.end) decodes.delete(stream!);
    headers['X-Trako-Stream'] = stream!;
    if (chunk.end) headers['X-Trako-End'] = '1';
    if (stall !== undefined) {
      // Its head and its first bytes, then nothing: the page gives up on it.
      res.writeHead(200, { ...headers, 'Content-Length': String(chunk.data.length) });
      res.write(chunk.data.subarray(0, stall.bytes));
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Length': String(chunk.data.length) }).end(chunk.data);
  };
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const name = basename(decodeURIComponent(url.pathname));
    const file = join(dir, name);
    if (url.searchParams.has('info') || url.searchParams.has('pcm')) {
      sound(req, res, url, name, file).catch(() => {
        if (!res.headersSent) res.writeHead(500, { 'Access-Control-Allow-Origin': '*' });
        res.end();
      });
      return;
    }
    const cors = { 'Access-Control-Allow-Origin': '*', 'Accept-Ranges': 'bytes' };
    stat(file).then(
      async (info) => {
        const type = TYPES[name.split('.').pop() ?? ''] ?? 'application/octet-stream';
        const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
        if (refused.has(name)) {
          res.writeHead(404, cors).end();
          return;
        }
        const stall = stallOf(name);
        if (stall !== undefined) {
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
    decodes: () => decodes.size,
    refuse: (name) => refused.add(name),
    failReads: (name) => failing.add(name),
    heal: (name) => {
      refused.delete(name);
      failing.delete(name);
      stalls.delete(name);
    },
    close: async () => {
      for (const decode of decodes.values()) decode.close();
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

/** The screen page under the production policy, with the tone server where the shell's asset server stands. */
export async function startAudioHarness(): Promise<AudioHarness> {
  const media = await serveMedia();
  const policy = productionPolicy(undefined, media.origin);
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
