// SPDX-License-Identifier: MIT
// The Studio in Chromium with real audio: tone stems made by FFmpeg are
// decoded by the tone server as the shell's asset server decodes them and
// play through the page's audio graph, and an analyser tapped onto its
// output measures each tone. Exports are recorded by the fake shell.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { readFile, truncate, writeFile } from 'node:fs/promises';
import type { Page } from 'playwright-core';
import { calls, mount, openHarness, pageTrouble, script, seriousViolations, type ScreenPage } from './harness';
import { READ_FAILED, START_FAILED, changedText, unreadableNowText, unreadableText } from '../src/studio/StemPlayer';
import { assetsFromMedia, startAudioHarness, writeTone, type AudioHarness } from './media';

let harness: AudioHarness;
const FILES: Record<string, string> = {};

const TONES = [
  { name: 'vocals', hz: 440, seconds: 6, format: 'wav' },
  { name: 'other', hz: 2500, seconds: 6, format: 'flac' },
  { name: 'drums', hz: 5000, seconds: 6, format: 'mp3' },
  // Long enough to play on while a stalled stem is tried again and given up.
  { name: 'long-vocals', hz: 440, seconds: 30, format: 'wav' },
  { name: 'long-other', hz: 2500, seconds: 30, format: 'flac' },
  // Ten minutes: more than the browser reads ahead, so a seek far on asks
  // for its bytes again. The quiet ones are small whatever their length.
  { name: 'far-bass', hz: 110, seconds: 600, format: 'mp3' },
  { name: 'far-vocals', hz: 0, seconds: 600, format: 'flac' },
  { name: 'far-drums', hz: 0, seconds: 600, format: 'flac' },
  { name: 'far-other', hz: 0, seconds: 600, format: 'flac' },
  // Stems of unequal length: the first in catalog order is neither the
  // shortest nor the longest.
  { name: 'unequal-vocals', hz: 440, seconds: 24, format: 'flac' },
  { name: 'unequal-drums', hz: 5000, seconds: 12, format: 'mp3' },
  { name: 'unequal-bass', hz: 220, seconds: 36, format: 'wav' },
  // Ten minutes of a tone: far more than the browser reads ahead, so that
  // a file cut short on disk is met where the position reaches the cut.
  { name: 'whole-vocals', hz: 440, seconds: 600, format: 'flac' },
  { name: 'whole-other', hz: 2500, seconds: 600, format: 'mp3', kbps: 320 },
] as const;

beforeAll(async () => {
  harness = await startAudioHarness();
  for (const tone of TONES) FILES[tone.name] = await writeTone(harness.media.dir, tone);
});

afterAll(async () => {
  await harness?.close();
});

/**
 * Taps every audio context the page makes: its output goes through one
 * analyser, which `__level` reads at a pitch.
 */
function probe(): void {
  const host = globalThis as unknown as Record<string, unknown>;
  const Base = AudioContext;
  class Tapped extends Base {
    constructor(options?: AudioContextOptions) {
      super(options);
      const analyser = this.createAnalyser();
      analyser.fftSize = 2048;
      analyser.smoothingTimeConstant = 0;
      analyser.connect(super.destination);
      // A short window as well, for timing a change: the long one still
      // holds 46 ms of what came before it.
      const quick = this.createAnalyser();
      quick.fftSize = 512;
      quick.smoothingTimeConstant = 0;
      analyser.connect(quick);
      Object.defineProperty(this, 'destination', { value: analyser });
      host.__analyser = analyser;
      host.__quickAnalyser = quick;
    }
  }
  globalThis.AudioContext = Tapped;
  host.__level = (hz: number, quick = false): number => {
    const analyser = host[quick ? '__quickAnalyser' : '__analyser'] as AnalyserNode | undefined;
    if (!analyser) return -Infinity;
    const data = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(data);
    const bin = Math.round(hz / (analyser.context.sampleRate / analyser.fftSize));
    let top = -Infinity;
    for (let k = bin - 2; k <= bin + 2; k += 1) top = Math.max(top, data[k] ?? -Infinity);
    return top;
  };
  // The Studio's player, as its playhead shows it (React keeps a
  // component's props on its element's fiber).
  host.__player = () => {
    const node = document.querySelector('[data-testid="current-time"]') as (Element & Record<string, unknown>) | null;
    if (!node) return null;
    const key = Object.keys(node).find((k) => k.startsWith('__reactFiber$'));
    type Fiber = { memoizedProps?: { player?: unknown }; return: Fiber | null };
    for (let f = key ? (node[key] as Fiber | null) : null; f; f = f.return) if (f.memoizedProps?.player) return f.memoizedProps.player;
    return null;
  };
}

interface Session {
  stems: Record<string, string>;
  profile?: string;
  format?: string;
  input?: string;
  songWave?: { peaks: number[]; duration: number; secondsPerPeak: number } | null;
  /** Stem waveforms answered only once the test calls `globalThis.__answerStems()`. */
  holdStems?: boolean;
}

async function openStudio(session: Session): Promise<ScreenPage> {
  const opened = await openHarness(harness, undefined, probe);
  const { page } = opened;
  await assetsFromMedia(page, harness.media);
  await script(
    page,
    (fake, arg) => {
      fake.reply('list_jobs', []);
      fake.reply('open_job', {
        dir: '/jobs/tonos',
        input: arg.input,
        profile: arg.profile,
        format: arg.format,
        stems: arg.stems,
        analysis: { bpm: 124, key: 'A minor', camelot: '8A' },
        singTrack: null,
      });
      const stemWave = { peaks: [0.2, 0.5, 0.9, 0.5, 0.2, 0.4], duration: 6, secondsPerPeak: 1 };
      const held: (() => void)[] = [];
      (globalThis as unknown as { __answerStems: () => void }).__answerStems = () => held.splice(0).forEach((answer) => answer());
      fake.reply('load_waveform', (args: { path: string; slot?: string }) =>
        args.slot?.startsWith('stems:')
          ? arg.holdStems
            ? new Promise((resolve) => held.push(() => resolve(stemWave)))
            : stemWave
          : arg.songWave ?? Promise.reject('No se pudo leer el audio.'),
      );
      fake.reply('export_mix', (args: { request: { label: string } }) => `/jobs/tonos/${args.request.label}.wav`);
      fake.reply('open_in_explorer', null);
    },
    {
      stems: session.stems,
      profile: session.profile ?? 'vocals',
      format: session.format ?? 'wav',
      input: session.input ?? '/music/tonos.wav',
      songWave: session.songWave ?? null,
      holdStems: session.holdStems ?? false,
    },
  );
  await mount(page, 'studio');
  await page.evaluate(() =>
    (globalThis as unknown as { __controllers: { separation: { openJob(dir: string): Promise<boolean> } } }).__controllers.separation.openJob(
      '/jobs/tonos',
    ),
  );
  await page.getByRole('button', { name: 'Reproducir' }).waitFor();
  return opened;
}

function level(page: Page, hz: number): Promise<number> {
  return page.evaluate((f) => (globalThis as unknown as { __level: (hz: number) => number }).__level(f), hz);
}

/** The player as the test reads it. */
interface PlayerView {
  getCurrentTime(): number;
  phase: string;
  context: AudioContext | null;
}

function clock(page: Page): Promise<number> {
  return page.evaluate(() => (globalThis as unknown as { __player: () => PlayerView | null }).__player()?.getCurrentTime() ?? -1);
}

/** Whether anything plays or is about to: the player's phase and its context's state. */
function sounding(page: Page): Promise<{ phase: string; context: string | null }> {
  return page.evaluate(() => {
    const player = (globalThis as unknown as { __player: () => PlayerView | null }).__player();
    return { phase: player?.phase ?? 'none', context: player?.context?.state ?? null };
  });
}

function trimCall(page: Page, run: string): Promise<void> {
  return page.evaluate(
    `globalThis.__controllers.separation.getState().trim.${run}`,
  ) as Promise<void>;
}

// A half-scale tone reads about -41 dB in the analyser; silence reads below -100.
const PRESENT = -55;

async function startPlaying(page: Page, listen = true): Promise<void> {
  await page.getByRole('button', { name: 'Reproducir' }).click();
  await page.getByRole('button', { name: 'Pausar' }).waitFor();
  if (listen) await expect.poll(() => level(page, 440)).toBeGreaterThan(PRESENT);
}

const TWO = (): Record<string, string> => ({ vocals: `/jobs/tonos/stems/vocals.wav`, other: `/jobs/tonos/stems/other.flac` });

describe('stem player', () => {
  it('plays both tones; M on the vocals drops its tone by more than 60 dB within 200 ms', async () => {
    const { page, problems } = await openStudio({ stems: TWO() });
    expect(await page.locator('.lane .lane-name').allTextContents()).toEqual(['Voz', 'Instrumental']);
    expect(await page.getByRole('group', { name: 'Mezclas rápidas' }).getByRole('button').allTextContents()).toEqual([
      'Completa',
      'Acapella',
      'Instrumental',
    ]);
    await startPlaying(page);
    await expect.poll(() => level(page, 2500)).toBeGreaterThan(PRESENT);
    const before = await page.evaluate(() => (globalThis as unknown as { __level: (hz: number, quick: boolean) => number }).__level(440, true));
    const drop = await page.evaluate(async (start) => {
      const host = globalThis as unknown as { __level: (hz: number, quick?: boolean) => number };
      const button = document.querySelector<HTMLButtonElement>('button[aria-label="Silenciar Voz"]');
      const t0 = performance.now();
      button?.click();
      for (;;) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const elapsed = performance.now() - t0;
        const now = host.__level(440, true);
        if (start - now > 60 || elapsed > 1000) return { elapsed, drop: start - now, other: host.__level(2500) };
      }
    }, before);
    expect(drop.drop).toBeGreaterThan(60);
    expect(drop.elapsed).toBeLessThan(200);
    expect(drop.other).toBeGreaterThan(PRESENT);
    expect(await page.locator('.lane').first().getAttribute('class')).toBe('lane quiet chosen');
    expect(await seriousViolations(page)).toEqual([]);
    // Media elements abort their own requests as they seek and reload; those are not trouble.
    const media = harness.media.origin;
    expect(pageTrouble(harness, { ...problems, failed: problems.failed.filter((url) => !url.startsWith(media)) })).toEqual([]);
    await page.close();
  });

  it('silences a muted region only while the playhead is inside it', async () => {
    const { page } = await openStudio({ stems: TWO() });
    await trimCall(page, 'addSilence("vocals", { start: 1.5, end: 3 })');
    await page.getByText('En la mezcla · 1 región silenciada').waitFor();
    await startPlaying(page);
    const samples = await page.evaluate(async () => {
      const host = globalThis as unknown as { __level: (hz: number) => number; __player: () => PlayerView };
      const out: { t: number; vocals: number; other: number }[] = [];
      while (host.__player().getCurrentTime() < 4) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        out.push({ t: host.__player().getCurrentTime(), vocals: host.__level(440), other: host.__level(2500) });
      }
      return out;
    });
    // The analyser looks 46 ms back; the edges are left out.
    const inside = samples.filter((s) => s.t > 1.7 && s.t < 2.9);
    const outside = samples.filter((s) => (s.t > 0.5 && s.t < 1.4) || (s.t > 3.2 && s.t < 3.9));
    expect(inside.length).toBeGreaterThan(10);
    expect(outside.length).toBeGreaterThan(10);
    expect(Math.max(...inside.map((s) => s.vocals))).toBeLessThan(-80);
    expect(Math.min(...outside.map((s) => s.vocals))).toBeGreaterThan(PRESENT);
    expect(Math.min(...samples.filter((s) => s.t > 0.5).map((s) => s.other))).toBeGreaterThan(PRESENT);
    await page.close();
  });

  it('stops at the end of the range and starts again at its start', async () => {
    const { page } = await openStudio({ stems: TWO() });
    await trimCall(page, 'setStart(1, 6)');
    await trimCall(page, 'setEnd(2.5, 6)');
    await page.getByRole('slider', { name: 'Posición de reproducción' }).fill('1');
    await startPlaying(page, false);
    await page.getByRole('button', { name: 'Reproducir' }).waitFor();
    expect(await clock(page)).toBe(2.5);
    expect(await page.getByTestId('current-time').textContent()).toBe('0:02');
    // Past the range end, play starts over at its start: the clock stands
    // at most the time since the press past it (a busy machine may take a
    // while to show "Pausar" and to answer the read), and short of the end.
    const pressed = performance.now();
    await page.getByRole('button', { name: 'Reproducir' }).click();
    await page.getByRole('button', { name: 'Pausar' }).waitFor();
    const t = await clock(page);
    const since = (performance.now() - pressed) / 1000;
    expect(t).toBeGreaterThanOrEqual(1);
    expect(t).toBeLessThan(Math.min(1.1 + since, 2.5));
    await page.close();
  });

  it('plays the next session with its own mix from the start', async () => {
    const { page } = await openStudio({ stems: TWO() });
    // Decodes other pages left (the tone server ends none on its own).
    const others = harness.media.decodes();
    await page.getByRole('button', { name: 'Silenciar Voz' }).click();
    await startPlaying(page, false);
    await expect.poll(() => level(page, 2500)).toBeGreaterThan(PRESENT);
    // Vocals and drums: the mixer back to the full mix, the vocals heard again.
    await script(
      page,
      (fake) => {
        fake.reply('open_job', {
          dir: '/jobs/otros',
          input: '/music/otros.wav',
          profile: 'vocals',
          format: 'wav',
          stems: { vocals: '/jobs/tonos/stems/vocals.wav', drums: '/jobs/tonos/stems/drums.mp3' },
          analysis: null,
          singTrack: null,
        });
      },
      null,
    );
    await page.evaluate(() =>
      (globalThis as unknown as { __controllers: { separation: { openJob(dir: string): Promise<boolean> } } }).__controllers.separation.openJob(
        '/jobs/otros',
      ),
    );
    await page.getByRole('button', { name: 'Reproducir' }).waitFor();
    // The last session's decodes ended with it.
    await expect.poll(() => harness.media.decodes()).toBe(others);
    await startPlaying(page);
    await expect.poll(() => level(page, 5000)).toBeGreaterThan(PRESENT);
    await expect.poll(() => level(page, 2500)).toBeLessThan(-80);
    await page.close();
  });

  // A stem whose chunk stops half-way and never finishes: the clock waits
  // for it, it is read again from where its sound stood, and both play on.
  it.each([
    { stalled: 'the first stem', file: 'vocals.wav' },
    { stalled: 'another stem', file: 'other.flac' },
  ])('waits for $stalled when its sound stops on its way in, then plays both', async ({ file }) => {
    const { page } = await openStudio({ stems: TWO() });
    await startPlaying(page, false);
    await expect.poll(() => clock(page)).toBeGreaterThan(1);
    harness.media.stallOnce(file, 16 * 1024);
    // The stem runs short: everything waits (the clock stands) until it has sound again.
    await expect.poll(() => sounding(page), { timeout: 15_000 }).toEqual({ phase: 'stalled', context: 'suspended' });
    const stood = await clock(page);
    await expect.poll(() => clock(page), { timeout: 20_000 }).toBeGreaterThan(stood + 1);
    expect(await page.getByRole('button', { name: 'Pausar' }).count()).toBe(1);
    await expect.poll(() => level(page, 440)).toBeGreaterThan(PRESENT);
    await expect.poll(() => level(page, 2500)).toBeGreaterThan(PRESENT);
    await page.close();
  });

  // The vocals cannot be read from 2 s on: their sound stops coming (a
  // drive that stops answering) or every chunk fails (a drive that fails
  // reads). The stems wait for them (the other is not played on without
  // them) and the Studio says so by name, the button "Cargando", never
  // "Pausar" over the silence; once the vocals read again both play on. The
  // clock never goes back over what was heard.
  it.each([
    { way: 'stops answering', fail: () => harness.media.stallForGood('long-vocals.wav', 0) },
    { way: 'fails every read', fail: () => harness.media.failReads('long-vocals.wav') },
  ])('waits for a stem whose drive $way, says so, and plays on once it reads, never replaying what was heard', async ({ fail }) => {
    const { page } = await openStudio({
      stems: { vocals: '/jobs/tonos/stems/long-vocals.wav', other: '/jobs/tonos/stems/long-other.flac' },
    });
    await startPlaying(page, false);
    await expect.poll(() => clock(page)).toBeGreaterThan(0.2);
    fail();
    const said = unreadableNowText(['Voz']);
    const heard = await page.evaluate(async (text) => {
      const host = globalThis as unknown as { __player: () => PlayerView };
      const seen: { t: number; button: string | null }[] = [];
      const until = performance.now() + 40_000;
      while (performance.now() < until && !document.querySelector('[role="alert"]')?.textContent?.includes(text)) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        seen.push({ t: host.__player().getCurrentTime(), button: document.querySelector('.play-button')?.getAttribute('aria-label') ?? null });
      }
      return seen;
    }, said);
    await page.getByRole('alert').filter({ hasText: said }).waitFor();
    await page.getByRole('button', { name: 'Cargando' }).waitFor();
    expect(await sounding(page)).toEqual({ phase: 'stalled', context: 'suspended' });
    // It waited for the vocals rather than playing on alone, and only went forward.
    const times = heard.map((h) => h.t);
    expect(times.at(-1)).toBeLessThan(5);
    const back = times.findIndex((t, k) => k > 0 && t < times[k - 1]! - 0.05);
    expect(back, `went back at ${times[back - 1]} -> ${times[back]}`).toBe(-1);
    // "Pausar" only while the time moved.
    const stoodPausing = heard.filter((h, k) => k > 0 && h.button === 'Pausar' && h.t === heard[k - 1]!.t && heard[k - 1]!.button === 'Pausar');
    expect(stoodPausing.length).toBeLessThan(3);
    for (const [width, height] of [[1200, 820], [980, 700], [700, 800]] as const) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: `test-results/screens/studio-stem-waited-for-${width}x${height}.png` });
    }
    const stood = await clock(page);
    harness.media.heal('long-vocals.wav');
    // Asked again within a read's timeout twice over, the stems play on together.
    await page.getByRole('button', { name: 'Pausar' }).waitFor({ timeout: 30_000 });
    await expect.poll(() => clock(page)).toBeGreaterThan(stood + 0.5);
    await expect.poll(() => level(page, 440)).toBeGreaterThan(PRESENT);
    await expect.poll(() => level(page, 2500)).toBeGreaterThan(PRESENT);
    expect(await page.getByRole('alert').count()).toBe(0);
    await page.close();
  });

  describe('one state for the button, the sound and the position', () => {
    // A test that failed midway leaves no file refused or stalled to the next.
    afterEach(() => harness.media.heal('far-bass.mp3'));

    const FAR = (): Record<string, string> => ({
      vocals: '/jobs/lejos/stems/far-vocals.flac',
      drums: '/jobs/lejos/stems/far-drums.flac',
      bass: '/jobs/lejos/stems/far-bass.mp3',
      other: '/jobs/lejos/stems/far-other.flac',
    });

    /**
     * Watches every frame, from now on, for sound scheduled while the
     * button says anything but "Pausar" or the player's stop error shows,
     * and for "Pausar" over silence (ten frames in a row).
     */
    async function watchAgreement(page: Page): Promise<void> {
      await page.evaluate((errors) => {
        const host = globalThis as unknown as { __player: () => PlayerView; __disagreements: unknown[] };
        host.__disagreements = [];
        let quiet = 0;
        const frame = () => {
          const player = host.__player();
          const sounds = player.phase === 'playing' && player.context?.state === 'running';
          const button = document.querySelector('.play-button')?.getAttribute('aria-label') ?? null;
          const alert = [...document.querySelectorAll('[role="alert"]')].find((a) => errors.some((e) => a.textContent?.includes(e)));
          if (sounds && (button !== 'Pausar' || alert)) host.__disagreements.push({ button, alert: alert?.textContent ?? null, t: player.getCurrentTime() });
          quiet = !sounds && button === 'Pausar' ? quiet + 1 : 0;
          if (quiet === 10) host.__disagreements.push({ button, silent: true, t: player.getCurrentTime() });
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }, [READ_FAILED, START_FAILED]);
    }

    function disagreements(page: Page): Promise<unknown[]> {
      return page.evaluate(() => (globalThis as unknown as { __disagreements: unknown[] }).__disagreements.slice(0, 3));
    }

    /** Nothing sounds (the context suspended once what stopped has ended), and a moment apart the clock stands. */
    async function allStill(page: Page): Promise<void> {
      const before = await clock(page);
      await expect.poll(() => sounding(page), { timeout: 10_000 }).toEqual({ phase: 'idle', context: 'suspended' });
      await page.waitForTimeout(1500);
      expect(await clock(page)).toBe(before);
      expect(await sounding(page)).toEqual({ phase: 'idle', context: 'suspended' });
    }

    /** After a press on "Reproducir": the clock runs, with no error shown. */
    async function playsAgain(page: Page): Promise<void> {
      await page.getByRole('button', { name: 'Pausar' }).waitFor();
      const from = await clock(page);
      await expect.poll(() => clock(page)).toBeGreaterThan(from + 0.5);
      expect(await page.getByRole('alert').count()).toBe(0);
    }

    it('plays the other stems on when one can no longer be read, names it, and takes it back once it reads', async () => {
      const { page } = await openStudio({ stems: FAR(), profile: 'fast' });
      await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('10:00');
      await startPlaying(page, false);
      await expect.poll(() => clock(page)).toBeGreaterThan(1);
      // Paused, the bass's file is gone, and the position goes far on.
      await page.getByRole('button', { name: 'Pausar' }).click();
      harness.media.refuse('far-bass.mp3');
      await page.getByRole('slider', { name: 'Posición de reproducción' }).fill('540');
      await watchAgreement(page);
      await page.getByRole('button', { name: 'Reproducir' }).click();
      await page.getByRole('alert').filter({ hasText: unreadableText(['Bajo']) }).waitFor({ timeout: 30_000 });
      // The others play from where the Studio stood; the bass is silent.
      await page.getByRole('button', { name: 'Pausar' }).waitFor({ timeout: 30_000 });
      await expect.poll(() => clock(page)).toBeGreaterThan(540.5);
      await expect.poll(() => level(page, 110)).toBeLessThan(-80);
      for (const [width, height] of [[1200, 820], [980, 700], [700, 800]] as const) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: `test-results/screens/studio-stem-unreadable-${width}x${height}.png` });
      }
      // Its file is back: from the disk watch's next look on, the bass sounds with them and nothing is said.
      harness.media.heal('far-bass.mp3');
      await expect.poll(() => level(page, 110)).toBeGreaterThan(PRESENT);
      expect(await page.getByRole('alert').count()).toBe(0);
      expect(await page.getByRole('button', { name: 'Pausar' }).count()).toBe(1);
      expect(await disagreements(page)).toEqual([]);
      await page.close();
    });

    it('waits for a start that one stem never answers, saying so over the silence; a press ends the wait, and the next plays once it answers', async () => {
      // Every chunk of the bass gets its head and never a byte.
      harness.media.stallForGood('far-bass.mp3', 0);
      const { page } = await openStudio({ stems: FAR(), profile: 'fast' });
      await watchAgreement(page);
      await page.getByRole('button', { name: 'Reproducir' }).click();
      // Nothing sounds: the button shows the wait, not "Pausar".
      await page.getByRole('button', { name: 'Cargando' }).waitFor({ timeout: 10_000 });
      expect(await page.locator('.play-button').getAttribute('aria-busy')).toBe('true');
      await page.getByRole('alert').filter({ hasText: unreadableNowText(['Bajo']) }).waitFor({ timeout: 30_000 });
      expect(await clock(page)).toBe(0);
      expect((await sounding(page)).phase).toBe('starting');
      expect(await page.getByRole('button', { name: 'Cargando' }).count()).toBe(1);
      // A press ends the wait: nothing sounds, nothing waits.
      await page.getByRole('button', { name: 'Cargando' }).click();
      await page.getByRole('button', { name: 'Reproducir' }).waitFor();
      expect(await page.locator('.play-button').getAttribute('aria-busy')).toBeNull();
      await allStill(page);
      expect(await disagreements(page)).toEqual([]);

      harness.media.heal('far-bass.mp3');
      await page.getByRole('button', { name: 'Reproducir' }).click();
      await playsAgain(page);
      expect(await disagreements(page)).toEqual([]);
      await page.close();
    });
  });

  describe('stems of unequal length', () => {
    const UNEQUAL = (): Record<string, string> => ({
      vocals: '/jobs/desigual/stems/unequal-vocals.flac',
      drums: '/jobs/desigual/stems/unequal-drums.mp3',
      bass: '/jobs/desigual/stems/unequal-bass.wav',
    });

    /** The tones that sound now and those that do not (vocals 440 Hz, drums 5000 Hz, bass 220 Hz). */
    async function heard(page: Page, present: number[], absent: number[]): Promise<void> {
      for (const hz of present) await expect.poll(() => level(page, hz), { message: `${hz} Hz` }).toBeGreaterThan(PRESENT);
      for (const hz of absent) await expect.poll(() => level(page, hz), { message: `${hz} Hz` }).toBeLessThan(-80);
    }

    it('plays every stem at the shared position, a shorter one silent past its end, up to the end of the longest', async () => {
      const { page } = await openStudio({ stems: UNEQUAL(), profile: 'fast' });
      await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('0:36');
      const position = page.getByRole('slider', { name: 'Posición de reproducción' });

      // Past the drums' end: they stay silent instead of starting over.
      await position.fill('15');
      await startPlaying(page, false);
      await expect.poll(() => clock(page)).toBeGreaterThan(15.5);
      await heard(page, [440, 220], [5000]);
      // Past the vocals' end too: the longest plays on.
      await position.fill('28');
      await expect.poll(() => clock(page)).toBeGreaterThan(28.5);
      await heard(page, [220], [440, 5000]);
      expect(await page.getByRole('button', { name: 'Pausar' }).count()).toBe(1);
      // Back within every stem: all three sound there together.
      await position.fill('5');
      await expect.poll(() => clock(page)).toBeGreaterThan(5.5);
      await heard(page, [440, 5000, 220], []);

      // The end is the longest stem's, muted or not, and the next press starts at 0.
      await page.getByRole('button', { name: 'Silenciar Bajo' }).click();
      await position.fill('34');
      await page.getByRole('button', { name: 'Reproducir' }).waitFor({ timeout: 10_000 });
      expect(await page.getByTestId('current-time').textContent()).toBe('0:36');
      await expect.poll(() => sounding(page), { timeout: 10_000 }).toEqual({ phase: 'idle', context: 'suspended' });
      await page.getByRole('button', { name: 'Reproducir' }).click();
      await page.getByRole('button', { name: 'Pausar' }).waitFor();
      expect(await clock(page)).toBeLessThan(1);
      await heard(page, [440, 5000], [220]);
      expect(await page.getByText(/cambió en el disco/).count()).toBe(0);
      await page.close();
    });

    // A file changed on disk (here cut to its first quarter, then put back
    // whole) is said with its new length each time, the song's length
    // following it; a seek or a stem's own end never is.
    it('says a file cut short on disk and put back while it plays, with its length each time, and plays in step', async () => {
      const file = FILES['whole-other']!;
      const whole = await readFile(file);
      const { page } = await openStudio({
        stems: { vocals: '/jobs/cambio/stems/whole-vocals.flac', other: '/jobs/cambio/stems/whole-other.mp3' },
        profile: 'vocals',
      });
      await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('10:00');
      await startPlaying(page, false);
      await expect.poll(() => level(page, 2500)).toBeGreaterThan(PRESENT);
      const slider = page.getByRole('slider', { name: 'Posición de reproducción' });
      try {
        await slider.fill('100');
        await expect.poll(() => clock(page)).toBeGreaterThan(100.5);
        expect(await page.getByText(/cambió en el disco/).count()).toBe(0);
        // Another program cuts the instrumental's file to its first quarter (2:30).
        await truncate(file, Math.floor(whole.length / 4));
        await page
          .getByRole('alert')
          .filter({ hasText: /^La pista Instrumental cambió en el disco mientras sonaba: ahora dura 2:(29|30|31)\.$/ })
          .waitFor({ timeout: 40_000 });
        // Past its new end it is silent; the vocals play on.
        await slider.fill('200');
        await expect.poll(() => clock(page)).toBeGreaterThan(200.5);
        await expect.poll(() => level(page, 2500)).toBeLessThan(-80);
        expect(await level(page, 440)).toBeGreaterThan(PRESENT);
      } finally {
        await writeFile(file, whole);
      }
      // The whole file is back: said again, and it plays there with the vocals.
      // (The stand-in server decodes the whole ten minutes to tell the length,
      // a file written in steps perhaps once per step: seconds on a busy machine.)
      await page.getByRole('alert').filter({ hasText: changedText('Instrumental', 600) }).waitFor({ timeout: 40_000 });
      await expect.poll(() => level(page, 2500), { timeout: 10_000 }).toBeGreaterThan(PRESENT);
      expect(await level(page, 440)).toBeGreaterThan(PRESENT);
      await page.close();
    });
  });

  it('leaves Space to a focused button and takes it elsewhere', async () => {
    const { page } = await openStudio({ stems: TWO() });
    const mute = page.getByRole('button', { name: 'Silenciar Voz' });
    await mute.focus();
    await page.keyboard.press('Space');
    expect(await mute.getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByRole('button', { name: 'Reproducir' }).count()).toBe(1);
    // On the page itself Space plays; the digit keys solo a lane.
    await page.locator('h1').click();
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: 'Pausar' }).waitFor();
    await page.keyboard.press('2');
    expect(await page.getByRole('button', { name: 'Solo Instrumental' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByRole('button', { name: 'Silenciar Voz' }).getAttribute('aria-pressed')).toBe('true');
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: 'Reproducir' }).waitFor();
    await page.close();
  });
});

describe("the Studio's keys with a screen reader", () => {
  const announced = (page: Page) => page.evaluate(() => (globalThis as unknown as { __fake: { announced: string[] } }).__fake.announced);
  // What was said, in order (texts of one moment go out as one).
  const said = (page: Page) => announced(page).then((texts) => texts.join(' '));
  const keysTold = (page: Page) =>
    page.getByRole('list', { name: 'Pistas' }).evaluate((list) => document.getElementById(list.getAttribute('aria-describedby') ?? '')?.textContent);

  it('takes them on the lane list, which is the way in and tells them, and leaves one pressed over a dialog to the dialog', async () => {
    const { page } = await openStudio({ stems: TWO() });
    await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('0:06');
    // The list is a Tab stop (Orca hands keys to the page on a list, not on a button).
    const lanes = page.getByRole('list', { name: 'Pistas' });
    expect(await lanes.getAttribute('tabindex')).toBe('0');
    expect(await lanes.getByRole('listitem').count()).toBe(2);
    expect(await keysTold(page)).toBe(
      'Teclas en esta lista: flechas, elegir pista; M y S, silenciar o aislar la pista elegida; 1 a 2, solo de pista; R, recortar; Espacio, reproducir; Escape, salir de la lista.',
    );
    await lanes.focus();
    await page.keyboard.press('2');
    expect(await page.getByRole('button', { name: 'Solo Instrumental' }).getAttribute('aria-pressed')).toBe('true');
    await page.keyboard.press('r');
    await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).waitFor();
    await expect.poll(() => said(page)).toBe('Instrumental: solo activado. Modo recorte activado.');
    expect(await keysTold(page)).toMatch(/^Teclas en esta lista: flechas, elegir pista; M y S, [^;]+; 1 a 2, solo de pista; I y O, marcar inicio y fin;/);
    // A modal dialog over the Studio with the focus fallen out of it: its
    // Escape closes it, and trim mode stays.
    await page.evaluate(() => {
      const dialog = document.createElement('dialog');
      dialog.textContent = 'Ajustes';
      document.body.append(dialog);
      dialog.showModal();
      (document.activeElement as HTMLElement | null)?.blur();
    });
    await page.keyboard.press('Escape');
    await expect.poll(() => page.evaluate(() => !!document.querySelector('dialog[open]'))).toBe(false);
    await page.keyboard.press('2');
    await expect.poll(() => said(page)).toBe('Instrumental: solo activado. Modo recorte activado. Instrumental: solo desactivado.');
    expect(await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).count()).toBe(1);
    await page.close();
  });

  it('chooses a lane with the arrows, kept within the list at both ends, and leaves it with Escape', async () => {
    const { page } = await openStudio({
      stems: { vocals: '/jobs/tonos/stems/vocals.wav', drums: '/jobs/tonos/stems/drums.mp3', other: '/jobs/tonos/stems/other.flac' },
    });
    await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('0:06');
    const names = await page.locator('.lane .lane-name').allTextContents();
    expect(names).toHaveLength(3);
    const lanes = page.getByRole('list', { name: 'Pistas' });
    await lanes.focus();
    const chosen = () => page.locator('.lane.chosen .lane-name').textContent();
    const caretOut = () =>
      page.evaluate(() => {
        const node = document.getSelection()?.anchorNode ?? null;
        return node !== null && node !== document.body && !document.querySelector('.lanes')?.contains(node);
      });
    const caretBefore = await caretOut();
    // Each key, the lane it leaves chosen and whether that is said; the
    // focus and the caret stay where they were, in the list.
    for (const [key, lane, told] of [
      ['ArrowUp', 0, true],
      ['ArrowDown', 1, true],
      ['End', 2, true],
      ['ArrowDown', 2, true],
      ['ArrowLeft', 2, false],
      ['ArrowUp', 1, true],
    ] as const) {
      const before = (await announced(page)).length;
      await page.keyboard.press(key);
      if (told) {
        await expect
          .poll(() => announced(page).then((texts) => texts.slice(before).join(' ')))
          .toBe(`${names[lane]}, ${lane + 1} de 3: en la mezcla.`);
      }
      expect(await chosen()).toBe(names[lane]);
      expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Pistas');
      expect(await caretOut()).toBe(caretBefore);
    }
    // M acts on the lane chosen.
    await page.keyboard.press('m');
    await expect.poll(() => page.getByRole('button', { name: `Silenciar ${names[1]}` }).getAttribute('aria-pressed')).toBe('true');
    // Escape leaves the list for the transport.
    await page.keyboard.press('Escape');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Reproducir');
    await page.close();
  });

  it('silences and isolates with M and S the lane chosen last, and says play and pause asked with Space', async () => {
    const { page } = await openStudio({ stems: TWO() });
    await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('0:06');
    await page.getByRole('list', { name: 'Pistas' }).focus();
    const pressed = (name: string) => page.getByRole('button', { name }).getAttribute('aria-pressed');
    // Each key and what it says, once the one before has been said.
    for (const [key, told, state] of [
      ['m', 'Voz: silenciada.', ['Silenciar Voz', 'true']],
      ['2', 'Instrumental: solo activado.', ['Solo Instrumental', 'true']],
      ['m', 'Instrumental: silenciada.', ['Solo Instrumental', 'false']],
      ['s', 'Instrumental: solo activado.', ['Silenciar Instrumental', 'false']],
      ['M', 'Instrumental: silenciada.', ['Silenciar Instrumental', 'true']],
      [' ', 'Reproduciendo.', null],
      [' ', 'En pausa.', null],
    ] as const) {
      const before = (await announced(page)).length;
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      await expect.poll(() => announced(page).then((texts) => texts.slice(before).join(' '))).toBe(told);
      if (state) expect(await pressed(state[0])).toBe(state[1]);
    }
    await page.close();
  });

  it('says the range a typed time leaves, and names the export button anew with it', async () => {
    const { page } = await openStudio({ stems: TWO() });
    await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('0:06');
    await page.keyboard.press('r');
    const exportButton = () => page.locator('[data-focus-id="studio-export"]');
    const before = await exportButton().elementHandle();
    for (const [label, typed, name, told] of [
      ['Inicio', '0:00,5', 'Exportar mezcla 0:00.5 → 0:06.0', 'Exportación de 0:00.5 a 0:06.0.'],
      ['Fin', '0:02,5', 'Exportar mezcla 0:00.5 → 0:02.5', 'Exportación de 0:00.5 a 0:02.5.'],
    ] as const) {
      const field = page.getByRole('textbox', { name: `${label} de la exportación` });
      const button = await exportButton().elementHandle();
      await field.fill(typed);
      await field.press('Enter');
      await expect.poll(() => said(page)).toMatch(new RegExp(`${told.replaceAll('.', '\\.')}$`));
      await page.getByRole('button', { name, exact: true }).waitFor();
      // Another element: a screen reader keeps the name a button had when it first read it.
      expect(await button?.evaluate((element) => element.isConnected)).toBe(false);
    }
    expect(await before?.evaluate((element) => element.isConnected)).toBe(false);
    await page.close();
  });
});

describe('waveforms', () => {
  it('asks for every stem at once, each in a slot of its own, and fills each lane as it comes', async () => {
    const { page } = await openStudio({ stems: TWO(), holdStems: true });
    // Each stem's request, however often the page's development build runs its effects.
    const asked = async () =>
      [...new Set((await calls(page, 'load_waveform')).filter((a) => a.slot !== undefined).map((a) => `${a.slot} ${a.path}`))].sort();
    await expect
      .poll(asked)
      .toEqual(['stems:other /jobs/tonos/stems/other.flac', 'stems:vocals /jobs/tonos/stems/vocals.wav']);
    const lanes = page.locator('.lane canvas');
    expect(await lanes.evaluateAll((all) => all.map((c) => c.getAttribute('aria-label')))).toEqual([
      'Onda de audio pendiente de cargar',
      'Onda de audio pendiente de cargar',
    ]);
    await page.evaluate(() => (globalThis as unknown as { __answerStems: () => void }).__answerStems());
    await expect
      .poll(() => lanes.evaluateAll((all) => all.map((c) => c.getAttribute('aria-label'))))
      .toEqual(['Onda de Voz; haz clic para saltar a ese punto', 'Onda de Instrumental; haz clic para saltar a ese punto']);
    await page.close();
  });

  it("releases the stems' slots when the session is left, after their requests", async () => {
    const { page } = await openStudio({ stems: TWO(), holdStems: true });
    const waveCalls = () =>
      page.evaluate(() =>
        (globalThis as unknown as { __fake: { calls: { command: string; args: Record<string, unknown> }[] } }).__fake.calls
          .filter((c) => c.command === 'release_waveforms' || (c.command === 'load_waveform' && c.args.slot !== undefined))
          .map((c) => (c.command === 'release_waveforms' ? c.args.slots : c.args.slot)),
      );
    await expect.poll(async () => (await waveCalls()).slice(-2)).toEqual(['stems:vocals', 'stems:other']);
    await page.getByRole('button', { name: 'Nueva canción' }).click();
    // The lanes' requests are still held: the native side stops waiting for them.
    await expect.poll(async () => (await waveCalls()).slice(-3)).toEqual([
      'stems:vocals',
      'stems:other',
      ['stems:vocals', 'stems:other'],
    ]);
    await page.close();
  });
});

describe('trim view', () => {
  const LONG = { peaks: new Array(200).fill(0.5), duration: 200, secondsPerPeak: 1 };

  it('reads typed times, ticks the song and draws a selection to silence', async () => {
    const { page } = await openStudio({ stems: TWO(), songWave: LONG });
    // The stems are 6 s long; the player's duration wins once known.
    await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('0:06');
    await page.keyboard.press('r');
    const toolbar = page.getByRole('toolbar', { name: 'Herramientas de recorte' });
    await toolbar.waitFor();
    expect(await page.getByTestId('trim-ticks').locator('span').allTextContents()).toEqual(['0:00']);
    const start = toolbar.getByRole('textbox', { name: 'Inicio de la exportación' });
    await start.fill('0:02,5');
    await start.press('Enter');
    expect(await start.inputValue()).toBe('0:02.5');
    await start.fill('9');
    await start.press('Enter');
    expect(await start.inputValue()).toBe('0:02.5');
    // Keys typed into the field never reach the shortcuts.
    await start.fill('1');
    expect(await page.getByRole('button', { name: 'Solo Voz' }).getAttribute('aria-pressed')).toBe('false');
    await start.press('Escape');
    expect(await toolbar.count()).toBe(1);

    const wave = page.locator('.lane').nth(0).locator('.trim-layer');
    const box = await wave.boundingBox();
    if (!box) throw new Error('no lane');
    await page.mouse.move(box.x + box.width * 0.5, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.75, box.y + 10, { steps: 4 });
    await page.mouse.up();
    const selection = page.getByRole('img', { name: /^Selección 0:03\.0 a 0:04\.5 en Voz$/ });
    await selection.waitFor();
    await page.keyboard.press('Delete');
    await page.getByRole('button', { name: 'Restaurar región 0:03 a 0:04 de Voz' }).waitFor();
    const handle = page.getByRole('slider', { name: 'Inicio de la exportación' });
    await handle.focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowRight');
    expect(await handle.getAttribute('aria-valuenow')).toBe('3.6');
    await page.close();
  });

  it("selects and silences a lane's tramo with the keyboard alone, the export range untouched", async () => {
    const { page } = await openStudio({ stems: TWO() });
    await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('0:06');
    await page.keyboard.press('r');
    const cursor = page.getByRole('slider', { name: 'Tramo de Voz' });
    await cursor.focus();
    // One second on, one end; two more, the other.
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await expect.poll(() => cursor.getAttribute('aria-valuetext')).toBe('0:01.0, marcado 0:01.0');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await expect.poll(() => cursor.getAttribute('aria-valuetext')).toBe('0:03.0, selección de 0:01.0 a 0:03.0, Supr la silencia');
    await page.getByRole('img', { name: 'Selección 0:01.0 a 0:03.0 en Voz' }).waitFor();
    expect(await page.getByRole('button', { name: 'Silenciar selección' }).isEnabled()).toBe(true);
    // O on the lane moves the tramo's end, not the export range's.
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('o');
    await expect.poll(() => cursor.getAttribute('aria-valuetext')).toBe('0:04.0, selección de 0:01.0 a 0:04.0, Supr la silencia');
    expect(await page.getByRole('textbox', { name: 'Inicio de la exportación' }).inputValue()).toBe('0:00.0');
    await page.keyboard.press('Delete');
    await page.getByRole('button', { name: 'Restaurar región 0:01 a 0:04 de Voz' }).waitFor();
    await expect.poll(() => cursor.getAttribute('aria-valuetext')).toBe('0:04.0, 1 región silenciada');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Tramo de Voz');
    for (const [width, height] of [[1200, 820], [980, 700], [700, 800]] as const) {
      await page.setViewportSize({ width, height });
      await cursor.scrollIntoViewIfNeeded();
      await page.screenshot({ path: `test-results/screens/lane-cursor-${width}x${height}.png` });
    }
    await page.close();
  });

  it('keeps Space on a focused range handle from playing, moves it with the arrows, and plays with Space elsewhere', async () => {
    const { page } = await openStudio({ stems: TWO() });
    await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('0:06');
    await page.keyboard.press('r');
    const played = async () => (await sounding(page)).phase !== 'idle';
    // Per handle: the keys pressed on it and the value each leaves (the range stays within 0 to 6 s).
    const cases = [
      { name: 'Inicio de la exportación', keys: ['Space', 'ArrowLeft', 'ArrowRight', 'Space', 'ArrowUp'], values: ['0', '0', '0.1', '0.1', '0.2'] },
      { name: 'Fin de la exportación', keys: ['Space', 'ArrowRight', 'ArrowDown', 'Space', 'ArrowLeft'], values: ['6', '6', '5.9', '5.9', '5.8'] },
    ];
    for (const { name, keys, values } of cases) {
      const handle = page.getByRole('slider', { name });
      await handle.focus();
      for (const [i, key] of keys.entries()) {
        await page.keyboard.press(key);
        await expect.poll(() => handle.getAttribute('aria-valuenow')).toBe(values[i]);
        if (key === 'Space') {
          // A start would be under way by now.
          await page.waitForTimeout(250);
          expect(await played()).toBe(false);
          expect(await page.getByRole('button', { name: 'Reproducir' }).count()).toBe(1);
        }
      }
    }
    await page.locator('h1').click();
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: 'Pausar' }).waitFor();
    expect(await played()).toBe(true);
    await page.close();
  });

  it('moves the start of a 200 s song to 65.5 s when 1:05,5 is typed', async () => {
    // Without a readable stem the song waveform gives the duration.
    const { page } = await openStudio({ stems: { vocals: '/jobs/x/stems/missing.wav' }, songWave: LONG });
    await page.getByRole('alert').filter({ hasText: unreadableText(['Voz']) }).waitFor();
    await page.keyboard.press('r');
    const start = page.getByRole('textbox', { name: 'Inicio de la exportación' });
    await start.fill('1:05,5');
    await start.press('Enter');
    const range = await page.evaluate('globalThis.__controllers.separation.getState().trim.state.range');
    expect(range).toEqual({ start: 65.5, end: 200 });
    expect(await start.inputValue()).toBe('1:05.5');
    await start.fill('250');
    await start.press('Tab');
    expect(await start.inputValue()).toBe('1:05.5');
    await page.close();
  });

  it('redraws a paused waveform at its new size at once', async () => {
    const song = { peaks: [0.2, 0.8, 0.4], duration: 6, secondsPerPeak: 2 };
    const { page } = await openStudio({ stems: TWO(), songWave: song });
    const canvas = page.getByRole('img', { name: 'Onda de la canción original; haz clic para saltar a ese punto' });
    const buffer = () => canvas.evaluate((c: HTMLCanvasElement) => [c.width, Math.round(c.getBoundingClientRect().width)]);
    await expect.poll(async () => (await buffer())[0]).toBeGreaterThan(0);
    const [before] = await buffer();
    await page.setViewportSize({ width: 900, height: 820 });
    await expect.poll(async () => {
      const [width, layout] = await buffer();
      return width === layout && width !== before;
    }).toBe(true);
    expect(await canvas.getAttribute('class')).toBe('waveform seekable');
    await page.close();
  });

  it('ticks every 60 s past six minutes', async () => {
    const song = { peaks: [0.3], duration: 361, secondsPerPeak: 361 };
    const { page } = await openStudio({ stems: { vocals: '/jobs/x/stems/missing.wav' }, songWave: song });
    await page.getByRole('alert').filter({ hasText: unreadableText(['Voz']) }).waitFor();
    await page.getByRole('button', { name: 'Recortar' }).click();
    expect(await page.getByTestId('trim-ticks').locator('span').allTextContents()).toEqual([
      '0:00',
      '1:00',
      '2:00',
      '3:00',
      '4:00',
      '5:00',
      '6:00',
    ]);
    await page.close();
  });
});

describe('exports', () => {
  const THREE = (): Record<string, string> => ({
    vocals: '/jobs/tonos/stems/vocals.wav',
    drums: '/jobs/tonos/stems/drums.mp3',
    other: '/jobs/tonos/stems/other.flac',
  });

  it.each([
    {
      name: 'a fresh session',
      act: async () => undefined,
      button: 'Exportar mezcla',
      request: {
        stems: [
          { path: '/jobs/tonos/stems/vocals.wav', gain: 1, silences: [] },
          { path: '/jobs/tonos/stems/drums.mp3', gain: 1, silences: [] },
          { path: '/jobs/tonos/stems/other.flac', gain: 1, silences: [] },
        ],
        label: 'completa',
        range: null,
        kind: 'mix',
      },
      saved: 'Mezcla guardada: completa.wav',
    },
    {
      name: 'a range with Sin batería',
      act: async (page: Page) => {
        await page.getByRole('button', { name: 'Sin batería' }).click();
        await trimCall(page, 'setStart(1, 6)');
        await trimCall(page, 'setEnd(4, 6)');
      },
      button: 'Exportar mezcla 0:01.0 → 0:04.0',
      request: {
        stems: [
          { path: '/jobs/tonos/stems/vocals.wav', gain: 1, silences: [] },
          { path: '/jobs/tonos/stems/other.flac', gain: 1, silences: [] },
        ],
        label: 'sin-bateria-recortada',
        range: { start: 1, end: 4 },
        kind: 'mix',
      },
      saved: 'Mezcla guardada: sin-bateria-recortada.wav',
    },
    {
      name: 'a cut stem at its full level',
      act: async (page: Page) => {
        await page.getByRole('slider', { name: 'Nivel de Voz' }).fill('0.3');
        await trimCall(page, 'addSilence("vocals", { start: 2, end: 2.5 })');
      },
      button: 'Descargar Voz con los cortes aplicados',
      request: {
        stems: [{ path: '/jobs/tonos/stems/vocals.wav', gain: 1, silences: [{ start: 2, end: 2.5 }] }],
        label: 'Voz recortada',
        range: null,
        kind: 'stem',
      },
      saved: 'Pista recortada guardada: Voz recortada.wav',
    },
  ])('sends one request for $name', async ({ act, button, request, saved }) => {
    const { page } = await openStudio({ stems: THREE(), profile: 'fast' });
    await expect.poll(() => page.locator('.transport .time.subdued').textContent()).toBe('0:06');
    await act(page);
    await page.getByRole('button', { name: button, exact: true }).click();
    await page.getByText(saved).waitFor();
    expect(await calls(page, 'export_mix')).toEqual([{ request: { outputDir: '/jobs/tonos', format: 'wav', ...request } }]);
    await page.close();
  });

  it('sends one request for a double click', async () => {
    const { page } = await openStudio({ stems: THREE(), profile: 'fast' });
    const pending = await page.evaluate(() => {
      const fake = (globalThis as unknown as { __fake: { defer(c: string): { resolve(v: unknown): void } } }).__fake;
      (globalThis as unknown as { __export: unknown }).__export = fake.defer('export_mix');
      return true;
    });
    expect(pending).toBe(true);
    await page.getByRole('button', { name: 'Exportar mezcla' }).dblclick();
    await page.getByRole('button', { name: 'Exportando…' }).waitFor();
    await page.evaluate(() =>
      (globalThis as unknown as { __export: { resolve(v: unknown): void } }).__export.resolve('/jobs/tonos/mezcla.wav'),
    );
    await page.getByText('Mezcla guardada: mezcla.wav').waitFor();
    expect((await calls(page, 'export_mix')).length).toBe(1);
    await page.close();
  });

  it.each([
    { name: 'Exportar mezcla', running: 'Exportando…' },
    { name: 'Descargar Voz con los cortes aplicados', running: 'Descargar Voz con los cortes aplicados' },
  ])('keeps the keyboard on $name while its export runs, and sends one request', async ({ name, running }) => {
    const { page } = await openStudio({ stems: THREE(), profile: 'fast' });
    await trimCall(page, 'addSilence("vocals", { start: 2, end: 2.5 })');
    await page.evaluate(() => {
      const fake = (globalThis as unknown as { __fake: { defer(c: string): { resolve(v: unknown): void } } }).__fake;
      (globalThis as unknown as { __export: unknown }).__export = fake.defer('export_mix');
    });
    await page.getByRole('button', { name, exact: true }).focus();
    await page.keyboard.press('Enter');
    const busy = page.getByRole('button', { name: running, exact: true });
    await expect.poll(() => busy.getAttribute('aria-disabled')).toBe('true');
    const focus = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim());
    expect(await focus()).toBe(running);
    await page.keyboard.press('Enter');
    await page.evaluate(() =>
      (globalThis as unknown as { __export: { resolve(v: unknown): void } }).__export.resolve('/jobs/tonos/mezcla.wav'),
    );
    await expect.poll(() => page.getByRole('button', { name, exact: true }).getAttribute('aria-disabled')).toBe(null);
    expect(await focus()).toBe(name);
    expect((await calls(page, 'export_mix')).length).toBe(1);
    await page.close();
  });

  it('disables the mix export when every lane is muted', async () => {
    const { page } = await openStudio({ stems: TWO() });
    await page.getByRole('button', { name: 'Silenciar Voz' }).click();
    await page.getByRole('button', { name: 'Silenciar Instrumental' }).click();
    const button = page.getByRole('button', { name: 'Exportar mezcla' });
    expect(await button.isDisabled()).toBe(true);
    expect(await button.getAttribute('title')).toBe('No hay ninguna pista audible para exportar');
    await page.close();
  });
});
