// SPDX-License-Identifier: MIT
// The processing screen in Chromium over the fake shell, fed the worker's own
// events (fixtures/worker-events.json, recorded from the worker on the tiny
// test models; tests/worker/test_page_events.py keeps them in step): the
// silence note counts every event, and the stage never goes back.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { emitProgress, mount, openHarness, script, startChosenSong, startHarness, startQueue, type Harness } from './harness';
import { TOOLS } from './rootPage';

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
