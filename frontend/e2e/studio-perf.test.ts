// SPDX-License-Identifier: MIT
// The Studio with an 8-stem session of a 6-minute song, playing in Chromium:
// long tasks from the page's performance timeline and the frame rate while
// the playhead moves. The numbers are printed; the checks only catch a page
// that clearly stalls, since a shared machine makes tight limits flaky.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { mount, openHarness, script } from './harness';
import { assetsFromMedia, startAudioHarness, writeTone, type AudioHarness } from './media';

const STEMS = ['vocals', 'lead', 'backing', 'bass', 'kick', 'snare', 'drums_rest', 'other'] as const;
const SECONDS = 360;
const PLAY_MS = 5000;

let harness: AudioHarness;

beforeAll(async () => {
  harness = await startAudioHarness();
  await Promise.all(
    STEMS.map((name, i) => writeTone(harness.media.dir, { name, hz: 300 + 450 * i, seconds: SECONDS, format: 'mp3' })),
  );
}, 120_000);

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

  const result = await page.evaluate(async (ms) => {
    const host = globalThis as unknown as { __longTasks: { start: number; duration: number }[] };
    const begin = performance.now();
    let frames = 0;
    let worst = 0;
    let last = begin;
    while (performance.now() - begin < ms) {
      const stamp = await new Promise<number>((resolve) => requestAnimationFrame(resolve));
      frames += 1;
      worst = Math.max(worst, stamp - last);
      last = stamp;
    }
    const elapsed = performance.now() - begin;
    const tasks = host.__longTasks.filter((task) => task.start >= begin);
    return {
      fps: (frames * 1000) / elapsed,
      worstFrameMs: worst,
      longTasks: tasks.length,
      longestTaskMs: Math.max(0, ...tasks.map((task) => task.duration)),
      at: tasks.map((task) => `${(task.start - begin).toFixed(0)}+${task.duration.toFixed(0)}`).join(" "),
      playing: document.querySelector('button[aria-label="Pausar"]') !== null,
    };
  }, PLAY_MS);

  console.log(
    `studio 8 stems x ${SECONDS} s: ${result.fps.toFixed(1)} fps, worst frame ${result.worstFrameMs.toFixed(1)} ms, ` +
      `${result.longTasks} long tasks over 50 ms while playing (longest ${result.longestTaskMs.toFixed(1)} ms) ${result.at}`,
  );
  expect(result.playing).toBe(true);
  expect(result.fps).toBeGreaterThan(30);
  expect(result.longestTaskMs).toBeLessThan(250);
  await page.close();
}, 60_000);
