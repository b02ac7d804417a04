// SPDX-License-Identifier: MIT
// The processing screen in Chromium over the fake shell: the silence note
// counts every event of the worker.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { emitProgress, mount, openHarness, script, startChosenSong, startHarness, startQueue, type Harness } from './harness';
import { TOOLS } from './rootPage';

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
