// SPDX-License-Identifier: MIT
// Where the History puts the keyboard focus in the whole page, by mouse as by
// keys: back on the button that opened a row's dialog, on the row that takes
// a hidden session's place, and on the row the user left when the History
// shows again.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { libraryJobs } from './historyLibrary';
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
    await page.getByRole('button', { name: `Eliminar ${name}`, includeHidden: true }).click();
    const dialog = page.getByRole('dialog', { name: `Eliminar «${name}»` });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => focused(page)).toBe(`Eliminar ${name}`);
    await page.close();
  });

  it.each([0, 4, 9])('lands on the next row once row %i is hidden through its dialog', async (row) => {
    const page = await openHistory();
    const name = SESSIONS[row]!.songName;
    await page.getByRole('button', { name: `Eliminar ${name}`, includeHidden: true }).click();
    const dialog = page.getByRole('dialog', { name: `Eliminar «${name}»` });
    await dialog.getByRole('button', { name: 'Quitar del historial' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => page.locator('.history-item strong', { hasText: name }).count()).toBe(0);
    await expect.poll(() => focused(page)).toBe(`Eliminar ${SESSIONS[row + 1]!.songName}`);
    await page.close();
  });
});

describe('the place in the History', () => {
  it('is the row the user left, when the History shows again', async () => {
    const page = await openHistory();
    const rail = page.locator('nav.rail');
    await page.getByRole('button', { name: 'Actualizar' }).focus();
    await page.keyboard.press('Tab');
    for (let k = 0; k < 15; k += 1) await page.keyboard.press('ArrowDown');
    const left = `Abrir «${SESSIONS[15]!.songName}» en el estudio`;
    await expect.poll(() => focused(page)).toBe(left);
    await page.keyboard.press('Enter');
    await page.locator('.studio').waitFor();
    await rail.getByRole('button', { name: 'Historial' }).click();
    await page.getByRole('button', { name: 'Actualizar' }).focus();
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe(left);
    // Given to a screen reader: the rows around it, not those before.
    expect(await page.locator('.history-item:not([aria-hidden]) strong').allTextContents()).toContain(SESSIONS[15]!.songName);
    expect(await page.getByRole('button', { name: `Abrir «${SESSIONS[0]!.songName}» en el estudio` }).count()).toBe(0);
    await page.close();
  });
});
