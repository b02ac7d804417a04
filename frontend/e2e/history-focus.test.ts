// SPDX-License-Identifier: MIT
// Where the History puts the keyboard focus in the whole page, by mouse as by
// keys: back on the button that opened a row's dialog, on the row that takes
// a hidden session's place (or on the row before the last one), and on the
// row the user left, on its page, when the History shows again.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { PAGE_ROWS } from '../src/history/HistoryScreen';
import { libraryJobs, shownDirs } from './historyLibrary';
import { script, startHarness, type Harness } from './harness';
import { openRoot } from './rootPage';

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

const SESSIONS = libraryJobs(40).map(({ name, createdAt }) => ({
  dir: `/jobs/${name}`,
  songName: name,
  input: `/music/${name}.mp3`,
  requestedBy: null,
  profile: 'fast',
  format: 'flac',
  analysis: null,
  createdAt,
  available: true,
  stemCount: 4,
}));

async function openHistory(): Promise<Page> {
  const { page } = await openRoot(harness, {}, {
    prepare: (p) =>
      script(
        p,
        (fake, entries) => {
          fake.history(entries).reply('job_disk_usage', 1024).reply('open_in_explorer', null).fail('load_waveform', 'no');
          fake.reply('open_job', (args: Record<string, unknown>) => ({
            dir: args.dir,
            input: `${String(args.dir)}.mp3`,
            profile: 'fast',
            format: 'flac',
            stems: { vocals: `${String(args.dir)}/stems/vocals.flac`, other: `${String(args.dir)}/stems/other.flac` },
            analysis: null,
            singTrack: null,
          }));
        },
        SESSIONS,
      ),
  });
  await page.locator('nav.rail').getByRole('button', { name: 'Historial' }).click();
  await page.locator('.history-item').nth(9).waitFor();
  return page;
}

/** The focused element's accessible name as the page gives it. */
function focused(page: Page): Promise<string | null> {
  return page.evaluate(() => {
    const active = document.activeElement;
    return active ? (active.getAttribute('aria-label') ?? active.textContent?.trim() ?? null) : null;
  });
}

describe('the focus in the History by mouse', () => {
  it.each([0, 4, 9])("goes back to row %i's Eliminar when its dialog is closed with Escape", async (row) => {
    const page = await openHistory();
    const name = SESSIONS[row]!.songName;
    await page.getByRole('button', { name: `Eliminar ${name}` }).click();
    const dialog = page.getByRole('dialog', { name: `Eliminar «${name}»` });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => focused(page)).toBe(`Eliminar ${name}`);
    await page.close();
  });

  it.each([
    { row: 0, heir: 1 },
    { row: 4, heir: 5 },
    // The last of a page: the next page's first takes its place on it.
    { row: PAGE_ROWS - 1, heir: PAGE_ROWS },
    // The last session of all: the one before it.
    { row: SESSIONS.length - 1, heir: SESSIONS.length - 2 },
  ])('lands on row $heir once row $row is hidden through its dialog', async ({ row, heir }) => {
    const page = await openHistory();
    const name = SESSIONS[row]!.songName;
    while (!(await shownDirs(page)).includes(SESSIONS[row]!.dir)) {
      const first = (await shownDirs(page))[0];
      await page.getByRole('button', { name: 'Mostrar sesiones anteriores' }).click();
      await page.waitForFunction((dir) => document.querySelector<HTMLElement>('.history-item')?.dataset.dir !== dir, first);
    }
    await page.getByRole('button', { name: `Eliminar ${name}` }).click();
    const dialog = page.getByRole('dialog', { name: `Eliminar «${name}»` });
    await dialog.getByRole('button', { name: 'Quitar del historial' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => page.locator('.history-item strong', { hasText: name }).count()).toBe(0);
    await expect.poll(() => focused(page)).toBe(`Eliminar ${SESSIONS[heir]!.songName}`);
    // The list's Tab stop went with it.
    await page.getByRole('button', { name: 'Actualizar' }).focus();
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe(`Eliminar ${SESSIONS[heir]!.songName}`);
    await page.close();
  });
});

describe('the place in the History', () => {
  it('is the row the user left, when the History shows again', async () => {
    const page = await openHistory();
    const rail = page.locator('nav.rail');
    await page.getByRole('button', { name: 'Actualizar' }).focus();
    await page.keyboard.press('Tab');
    // On the second page.
    const row = PAGE_ROWS + 5;
    for (let k = 0; k < row; k += 1) await page.keyboard.press('ArrowDown');
    const left = `Abrir «${SESSIONS[row]!.songName}» en el estudio`;
    await expect.poll(() => focused(page)).toBe(left);
    await page.keyboard.press('Enter');
    await page.locator('.studio').waitFor();
    await rail.getByRole('button', { name: 'Historial' }).click();
    await page.getByRole('button', { name: 'Actualizar' }).focus();
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe(left);
    expect(await shownDirs(page)).toEqual(SESSIONS.slice(PAGE_ROWS, 2 * PAGE_ROWS).map((session) => session.dir));
    await page.close();
  });
});
