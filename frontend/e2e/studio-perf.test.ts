// SPDX-License-Identifier: MIT
// The Studio with an 8-stem session of a 6-minute song, playing in Chromium.
// What the page costs is measured against references taken in the same
// moment, so that a machine busy with other work neither hides a stall nor
// makes one: each task's cost is the main thread's own processor time in
// Chromium's trace, against a fixed piece of work run in the same page just
// before and just after; the frame rate against a bare page's in a second
// browser, counted over the same seconds. The numbers are printed.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launchBrowser } from './browser';
import { mount, openHarness, script } from './harness';
import { assetsFromMedia, startAudioHarness, writeTone, type AudioHarness } from './media';

const STEMS = ['vocals', 'lead', 'backing', 'bass', 'kick', 'snare', 'drums_rest', 'other'] as const;
const SECONDS = 360;
const PLAY_MS = 5000;
/**
 * The longest task while playing, in pieces of the reference work: on a
 * quiet desktop the reference takes the main thread about 25 ms, and a task
 * of 250 ms is a stall that a user sees.
 */
const LONGEST_IN_REFERENCES = 10;

/** The reference work's runs, three before the play window and three after. */
const REFERENCE_BEFORE = ['trako-reference-1', 'trako-reference-2', 'trako-reference-3'];
const REFERENCE_AFTER = ['trako-reference-4', 'trako-reference-5', 'trako-reference-6'];

let harness: AudioHarness;

beforeAll(async () => {
  harness = await startAudioHarness();
  await Promise.all(
    STEMS.map((name, i) => writeTone(harness.media.dir, { name, hz: 300 + 450 * i, seconds: SECONDS, format: 'mp3' })),
  );
});

afterAll(async () => {
  await harness?.close();
});

function observeLongTasks(): void {
  const host = globalThis as unknown as { __longTasks: { start: number; duration: number }[] };
  host.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) host.__longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: 'longtask', buffered: true });
}

interface PlayWindow {
  fps: number;
  worstFrameMs: number;
  /** The long tasks the page's observer saw (none where there is no observer), in ms. */
  longTasks: number[];
  playing: boolean;
}

/**
 * Frames drawn in `ms` of the page's time and the longest gap between two;
 * with `marks`, the window's ends are marked in the page's trace.
 */
function playWindow(arg: { ms: number; marks: boolean }): Promise<PlayWindow> {
  return (async () => {
    if (arg.marks) performance.mark('trako-play-start');
    const begin = performance.now();
    let frames = 0;
    let worst = 0;
    let last = begin;
    while (performance.now() - begin < arg.ms) {
      const stamp = await new Promise<number>((resolve) => requestAnimationFrame(resolve));
      frames += 1;
      worst = Math.max(worst, stamp - last);
      last = stamp;
    }
    const elapsed = performance.now() - begin;
    if (arg.marks) performance.mark('trako-play-end');
    const host = globalThis as unknown as { __longTasks?: { start: number; duration: number }[] };
    return {
      fps: (frames * 1000) / elapsed,
      worstFrameMs: worst,
      longTasks: (host.__longTasks ?? []).filter((task) => task.start >= begin).map((task) => task.duration),
      playing: document.querySelector('button[aria-label="Pausar"]') !== null,
    };
  })();
}

/** The reference work, one task of the page's main thread: sorting the same numbers every time. */
function referenceWork(mark: string): number {
  performance.mark(mark);
  let sum = 0;
  for (let round = 0; round < 7; round += 1) {
    const values = Array.from({ length: 20_000 }, (_, i) => ((i + round) * 7919) % 100_003);
    values.sort((a, b) => a - b);
    sum += values[round] ?? 0;
  }
  return sum;
}

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  ts: number;
  dur?: number;
  tdur?: number;
}

/** Chromium's trace of the page's main thread while `run` goes: its tasks and the marks the page set. */
async function traced<T>(page: Page, run: () => Promise<T>): Promise<{ value: T; events: TraceEvent[] }> {
  const cdp = await page.context().newCDPSession(page);
  const events: TraceEvent[] = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...(value as unknown as TraceEvent[])));
  await cdp.send('Tracing.start', {
    traceConfig: { includedCategories: ['toplevel', 'blink.user_timing'] },
    transferMode: 'ReportEvents',
  });
  const value = await run();
  const complete = new Promise<void>((resolve) => cdp.once('Tracing.tracingComplete', () => resolve()));
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  return { value, events };
}

/** The main thread's tasks in the trace, found by the page's marks, with their wall and processor times in ms. */
function tasksOf(events: TraceEvent[], marks: string[]): { at: Record<string, number>; tasks: { ts: number; wall: number; cpu: number }[] } {
  const found = marks.map((name) => events.find((event) => event.name === name));
  const first = found[0];
  if (!first || found.some((event) => !event)) throw new Error(`marks missing from the trace: ${marks.join(', ')}`);
  const at = Object.fromEntries(found.map((event, i) => [marks[i], event!.ts]));
  const tasks = events
    .filter((event) => event.pid === first.pid && event.tid === first.tid && event.ph === 'X' && /RunTask$/.test(event.name))
    .filter((event) => event.dur !== undefined && event.tdur !== undefined)
    .map((event) => ({ ts: event.ts, wall: event.dur! / 1000, cpu: event.tdur! / 1000 }));
  return { at, tasks };
}

it('plays 8 stems of 6 minutes without long tasks, at the display rate', async () => {
  const { page } = await openHarness(harness, undefined, observeLongTasks);
  const stems = Object.fromEntries(STEMS.map((id) => [id, `/jobs/largo/stems/${id}.mp3`]));
  // Peaks as the decoder sends them for a 6-minute song: one per 50 ms.
  const peaks = Array.from({ length: SECONDS * 20 }, (_, i) => 0.3 + 0.6 * Math.abs(Math.sin(i / 37)));
  await assetsFromMedia(page, harness.media);
  await script(
    page,
    (fake, arg) => {
      fake.reply('list_jobs', []);
      fake.reply('open_job', { dir: '/jobs/largo', input: '/music/largo.mp3', profile: 'kit_dj', format: 'mp3', stems: arg.stems, analysis: null, singTrack: null });
      fake.reply('load_waveform', () => ({ peaks: arg.peaks, duration: arg.seconds, secondsPerPeak: 0.05 }));
    },
    { stems, peaks, seconds: SECONDS },
  );
  await mount(page, 'studio');
  await page.evaluate('globalThis.__controllers.separation.openJob("/jobs/largo")');
  await page.locator('.lane').nth(7).waitFor();
  await page.locator('.lane canvas[aria-label^="Onda de Otros"]').waitFor();
  await page.getByRole('button', { name: 'Reproducir' }).click();
  await page.getByRole('button', { name: 'Pausar' }).waitFor();
  // A browser of its own: a second tab of the same one would be hidden, its frames held back.
  const other = await launchBrowser();
  const bare = other.context.pages()[0] ?? (await other.context.newPage());

  const { value, events } = await traced(page, async () => {
    for (const mark of REFERENCE_BEFORE) await page.evaluate(referenceWork, mark);
    const [studio, reference] = await Promise.all([
      page.evaluate(playWindow, { ms: PLAY_MS, marks: true }),
      bare.evaluate(playWindow, { ms: PLAY_MS, marks: false }),
    ]);
    for (const mark of REFERENCE_AFTER) await page.evaluate(referenceWork, mark);
    return { studio, reference };
  }).finally(() => other.close());

  const { at, tasks } = tasksOf(events, [...REFERENCE_BEFORE, 'trako-play-start', 'trako-play-end', ...REFERENCE_AFTER]);
  const holding = (mark: string) => Math.max(0, ...tasks.filter((task) => task.ts <= at[mark]! && at[mark]! <= task.ts + task.wall * 1000).map((task) => task.cpu));
  // The median run: one that the compiler or the collector slowed counts for nothing.
  const runs = [...REFERENCE_BEFORE, ...REFERENCE_AFTER].map(holding).sort((a, b) => a - b);
  const referenceMs = runs[Math.floor(runs.length / 2)]!;
  const playing = tasks.filter((task) => task.ts + task.wall * 1000 > at['trako-play-start']! && task.ts < at['trako-play-end']!);
  const longest = playing.reduce((worst, task) => (task.cpu > worst.cpu ? task : worst), { ts: 0, wall: 0, cpu: 0 });
  const { studio, reference } = value;

  console.log(
    `studio 8 stems x ${SECONDS} s: ${studio.fps.toFixed(1)} fps (a bare page ${reference.fps.toFixed(1)}), ` +
      `worst frame ${studio.worstFrameMs.toFixed(1)} ms, ${studio.longTasks.length} long tasks over 50 ms while playing ` +
      `(longest ${Math.max(0, ...studio.longTasks).toFixed(1)} ms); longest task ${longest.cpu.toFixed(1)} ms of processor time ` +
      `(${longest.wall.toFixed(1)} ms in all), the reference work ${referenceMs.toFixed(1)} ms (${runs.map((ms) => ms.toFixed(1)).join(', ')})`,
  );
  expect(studio.playing).toBe(true);
  expect(referenceMs).toBeGreaterThan(0);
  expect(studio.fps).toBeGreaterThan(reference.fps / 2);
  expect(longest.cpu).toBeLessThan(LONGEST_IN_REFERENCES * referenceMs);
  await page.close();
});
