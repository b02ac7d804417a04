// SPDX-License-Identifier: MIT
// The processing screen in Chromium over the fake shell, fed the worker's own
// events (fixtures/worker-events.json, recorded from the worker on the tiny
// test models; tests/worker/test_page_events.py keeps them in step): the
// silence note counts every event, the stage never goes back, and the rows of
// a queue stay under the pointer while its songs run.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { emitProgress, mount, openHarness, script, startChosenSong, startHarness, startQueue, type Harness } from './harness';
import { WINDOW_SIZES } from './layout';
import { TOOLS, openRoot } from './rootPage';

interface WorkerEvent {
  stage: string;
  pct: number;
  message?: string;
}

type Profile = 'quality' | 'kit_dj' | 'sing';

const EVENTS = JSON.parse(readFileSync(join(import.meta.dirname, 'fixtures', 'worker-events.json'), 'utf8')) as Record<
  Profile,
  WorkerEvent[]
>;

// The type card of each profile (at the usual quality), and its goal in a queue row's drop-down.
const TYPES: Record<Profile, { card: RegExp; goal: string; stages: number }> = {
  quality: { card: /Separación estándar/, goal: '4', stages: 3 },
  sing: { card: /Acompañamiento vocal/, goal: '3', stages: 4 },
  kit_dj: { card: /Ziz UZ/, goal: '8', stages: 6 },
};

const SHOTS = join(import.meta.dirname, '..', 'test-results', 'processing');

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

async function separate(clock?: Date): Promise<Page> {
  const { page } = await openHarness(harness, clock);
  await script(page, (fake, tools) => fake.reply('detect_tools', tools).reply('list_jobs', []), TOOLS);
  await mount(page, 'separate');
  return page;
}

describe('silence note', () => {
  it.each(['one song', 'a queue'])('counts every event of the worker as news, the same one repeated too: %s', async (run) => {
    const start = new Date('2026-11-27T10:00:00Z');
    const page = await separate(start);
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
    if (run === 'one song') {
      await script(page, (fake) => fake.answerDialog('/music/tema.mp3').reply('start_separation', '/jobs/tema'), null);
      await startChosenSong(page);
    } else {
      await startQueue(page, ['/music/uno.mp3', '/music/dos.mp3']);
    }
    const status = page.getByTestId('processing-status');
    const pulse = page.locator('.status-line .pulse');
    const elapsed = page.locator('.progress-numbers strong').first();
    await status.waitFor();
    const at = async (seconds: number) => {
      await expect.poll(() => elapsed.textContent()).toBe(`00:${String(seconds).padStart(2, '0')}`);
      return { status: await status.textContent(), pulse: await pulse.getAttribute('class') };
    };

    // One long pass: the same event every 2 s for 40 s. Each time, 2 s after the last one.
    await emitProgress(page, { pct: 52, message: 'Ejecutando separación Demucs' });
    for (let second = 2; second <= 40; second += 2) {
      await page.clock.runFor(2_000);
      expect(await at(second)).toEqual({ status: 'Separando las pistas', pulse: 'pulse alive' });
      await emitProgress(page, { pct: 52, message: 'Ejecutando separación Demucs' });
    }
    // Then nothing: 9 s are still no silence, from 10 s on the note says so.
    await page.clock.runFor(9_000);
    expect(await at(49)).toEqual({ status: 'Separando las pistas', pulse: 'pulse alive' });
    await page.clock.runFor(6_000);
    expect(await at(55)).toEqual({ status: 'Separando las pistas · sin noticias hace 15 s', pulse: 'pulse' });
    await page.close();
  });

  it('counts the time that passed while the wall clock jumps 2 h ahead and then 1 h back, a worker on time never silent', async () => {
    // A laptop woken with its clock set by the network, a clock set by hand:
    // the wall clock moves, the separation's time does not.
    const start = new Date('2026-11-27T10:00:00Z');
    const page = await separate(start);
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
    await script(page, (fake) => fake.answerDialog('/music/tema.mp3').reply('start_separation', '/jobs/tema'), null);
    await startChosenSong(page);
    const status = page.getByTestId('processing-status');
    const elapsed = page.locator('.progress-numbers strong').first();
    await status.waitFor();
    const jumps: Record<number, number> = { 10: 2 * 3_600_000, 20: -3_600_000 };
    await emitProgress(page, { pct: 52, message: 'Ejecutando separación Demucs' });
    for (let second = 2; second <= 30; second += 2) {
      await page.clock.runFor(1_000);
      const jump = jumps[second];
      if (jump !== undefined) await page.clock.setSystemTime((await page.evaluate(() => Date.now())) + jump);
      await page.clock.runFor(1_000);
      await expect.poll(() => elapsed.textContent()).toBe(`00:${String(second).padStart(2, '0')}`);
      expect(await status.textContent(), `${second} s in`).toBe('Separando las pistas');
      await emitProgress(page, { pct: 52, message: 'Ejecutando separación Demucs' });
    }
    await page.close();
  });
});

/** The stage the processing screen shows, and the state of each lane. */
function shown(page: Page): Promise<{ stage: number; of: number; lanes: string[] }> {
  return page.evaluate(() => {
    const kicker = document.querySelector('.progress-panel .kicker')?.textContent ?? '';
    const [, stage = '0', of = '0'] = /ETAPA (\d+) DE (\d+)/.exec(kicker) ?? [];
    // The shown lanes, not the ones that only keep room.
    const lanes = [...document.querySelectorAll('.lanes-preview .room > ul .qs')].map((lane) => lane.textContent ?? '');
    return { stage: Number(stage), of: Number(of), lanes };
  });
}

describe('stage of a job', () => {
  it.each(['quality', 'kit_dj', 'sing'] as const)(
    'goes forward only over the worker’s events of a %s job, and saves only in the last stage',
    async (profile) => {
      const page = await separate();
      await script(page, (fake) => fake.answerDialog('/music/tema.mp3').reply('start_separation', '/jobs/tema'), null);
      await page.getByRole('radio', { name: TYPES[profile].card }).click();
      await startChosenSong(page);
      await page.locator('.progress-panel .kicker').waitFor();

      const stages: number[] = [];
      for (const event of EVENTS[profile]) {
        await emitProgress(page, { ...event, jobId: 'job-1' });
        const { stage, of, lanes } = await shown(page);
        const where = `${event.stage} ${event.pct} % «${event.message ?? ''}»`;
        expect(of, where).toBe(TYPES[profile].stages);
        expect(stage, where).toBeGreaterThanOrEqual(stages.at(-1) ?? 1);
        const saving = lanes.map((lane) => lane === 'Guardando…');
        expect(saving, where).toEqual(lanes.map(() => stage === of));
        if (stage !== stages.at(-1)) stages.push(stage);
      }
      // Every stage in turn, the last one at the worker's end.
      expect(stages).toEqual(Array.from({ length: TYPES[profile].stages }, (_, i) => i + 1));
      await page.close();
    },
  );
});

describe('queue rows', () => {
  // Three, four, six and three stages; names of every length, one that wraps.
  const QUEUE: { path: string; profile: Profile }[] = [
    { path: '/música/Sesión/01 - Intro.mp3', profile: 'quality' },
    { path: '/música/Sesión/02 - Noche de estrellas (Extended Club Mix) con un título que no cabe en una línea.flac', profile: 'sing' },
    { path: '/música/Sesión/03 - Ritmo.wav', profile: 'kit_dj' },
    { path: '/música/Sesión/04 - Final.mp3', profile: 'quality' },
  ];

  /** Where each queue row lies in the window, in whole pixels (its buttons lie in it). */
  function rows(page: Page): Promise<string[]> {
    return page.locator('.qr').evaluateAll((items) =>
      items.map((item) => {
        const { left, top, width, height } = item.getBoundingClientRect();
        return [left, top, width, height].map(Math.round).join(',');
      }),
    );
  }

  it.each(WINDOW_SIZES.map(([width, height]) => ({ width, height })))(
    'stay where they are while the songs of 3, 4 and 6 stages run, at $width×$height',
    async ({ width, height }) => {
      const { page } = await openRoot(harness);
      await page.setViewportSize({ width, height });
      await page.locator('nav.rail').waitFor();
      await script(page, (fake) => fake.reply('start_separation', '/jobs/q'), null);
      await script(page, (fake, paths) => fake.drag('drop', paths), QUEUE.map((song) => song.path));
      for (const song of QUEUE.slice(1)) {
        await page.getByLabel(`Tipo de separación de ${song.path.split('/').at(-1)}`).selectOption(TYPES[song.profile].goal);
      }
      await page.getByRole('button', { name: `Separar ${QUEUE.length} canciones` }).click();
      await page.locator('.qr.running').waitFor();
      // The user scrolls down to the rows, as far as the page goes. The app's
      // web view keeps no anchor when the page grows above them, as Chromium does.
      await page.evaluate(() => {
        document.documentElement.style.overflowAnchor = 'none';
        globalThis.scrollTo(0, document.documentElement.scrollHeight);
      });

      const first = await rows(page);
      for (const [index, song] of QUEUE.entries()) {
        const jobId = `job-${index + 1}`;
        for (const event of EVENTS[song.profile]) {
          await emitProgress(page, { ...event, jobId });
          expect(await rows(page), `song ${index + 1}: ${event.stage} ${event.pct} %`).toEqual(first);
        }
        await page.screenshot({ path: join(SHOTS, `queue-${width}-${index + 1}.png`), fullPage: true });
        await emitProgress(page, { stage: 'finished', pct: 100, jobId });
        if (index + 1 < QUEUE.length) {
          await page.locator('.job-head').getByText(`Canción ${index + 2} de ${QUEUE.length}`, { exact: false }).waitFor();
          expect(await rows(page), `song ${index + 2} started`).toEqual(first);
        }
      }
      await page.close();
    },
  );
});
