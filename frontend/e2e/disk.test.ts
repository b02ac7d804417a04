// SPDX-License-Identifier: MIT
// A full disk, and a save the native side refused, as the page shows them in
// Chromium over the fake shell: a consent that stays off, a sign-out that
// keeps the user signed in and says why, a sign-in that holds for this run,
// and the Spanish sentence that names the folder on the separation, export
// and engine set-up screens. Each screen is kept at the three window sizes
// (test-results/disk) and worked by keyboard where the user acts.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { emitProgress, pageTrouble, script, seriousViolations, startChosenSong, startHarness, type Harness, type ScreenPage } from './harness';
import { layoutFaults, WINDOW_SIZES } from './layout';
import { NOT_INSTALLED, openRoot, openSession, type RootSetup } from './rootPage';

const SHOTS = join(import.meta.dirname, '..', 'test-results', 'disk');

/** What the native side answers when the data folder's disk is full. */
const DATA_FULL =
  'No queda espacio en el disco de la carpeta «/home/dj/.local/share/com.kovidj.trakokovi». Libera espacio e inténtalo de nuevo.';
const JOBS_FULL = 'No queda espacio en el disco de la carpeta «/home/dj/Música/TRAKO». Libera espacio e inténtalo de nuevo.';
const ENGINE_FULL =
  'No queda espacio en el disco de la carpeta «/home/dj/.local/share/TRAKO KOVI DJ». Libera espacio e inténtalo de nuevo.';

let harness: Harness;
let last: ScreenPage | null = null;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

async function root(setup: RootSetup = {}, stemSeconds?: number): Promise<Page> {
  last = await openRoot(harness, setup, { stemSeconds });
  return last.page;
}

/** Nothing serious for axe, nothing out of place, and the screen kept at the three sizes. */
async function checkScreen(page: Page, name: string): Promise<void> {
  expect(await seriousViolations(page)).toEqual([]);
  for (const [width, height] of WINDOW_SIZES) {
    await page.setViewportSize({ width, height });
    expect(await layoutFaults(page), `${name} at ${width}x${height}`).toEqual([]);
    await page.screenshot({ path: join(SHOTS, `${name}-${width}x${height}.png`) });
  }
  await page.setViewportSize({ width: 1200, height: 820 });
}

function expectCleanPage(): void {
  expect(last && pageTrouble(harness, last.problems)).toEqual([]);
}

const focusedName = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') ?? element.textContent?.trim() ?? element.tagName;
  });

describe('a save the native side refused', () => {
  it('keeps "Ayudar a mejorar TRAKO" off with the reason', async () => {
    const page = await root();
    await script(page, (fake, full) => fake.fail('settings_set', full), DATA_FULL);
    await page.getByRole('navigation', { name: 'Navegación' }).getByRole('button', { name: 'Ajustes' }).click();
    const help = page.getByRole('switch', { name: 'Ayudar a mejorar TRAKO' });
    expect(await help.getAttribute('aria-checked')).toBe('false');
    await help.focus();
    await page.keyboard.press('Enter');
    const alert = page.getByRole('alert').filter({ hasText: 'No se pudo guardar el ajuste' });
    await alert.waitFor();
    expect(await alert.textContent()).toBe(`No se pudo guardar el ajuste: ${DATA_FULL}`);
    expect(await help.getAttribute('aria-checked')).toBe('false');
    expect(await focusedName(page)).toBe('Ayudar a mejorar TRAKO');
    await checkScreen(page, 'consent-refused');
    expectCleanPage();
    await page.close();
  });

  it('keeps the user signed in with the reason when the sign-out cannot be saved, and signs out once it can', async () => {
    const page = await root();
    await script(page, (fake, full) => fake.fail('account_logout', full), DATA_FULL);
    const chip = page.getByRole('button', { name: /dj_mario-vega/ });
    await chip.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menu', { name: 'Tu cuenta' }).waitFor();
    await page.keyboard.press('ArrowDown');
    expect(await focusedName(page)).toBe('Cerrar sesión');
    await page.keyboard.press('Enter');
    const alert = page.getByRole('alert').filter({ hasText: 'No se pudo cerrar la sesión' });
    await alert.waitFor();
    expect(await alert.locator('p').textContent()).toBe(`No se pudo cerrar la sesión: ${DATA_FULL}`);
    expect(await page.locator('nav.rail').count()).toBe(1);
    expect(await page.getByRole('heading', { name: 'Inicia sesión' }).count()).toBe(0);
    expect(await focusedName(page)).toMatch(/dj_mario-vega/);
    await checkScreen(page, 'sign-out-refused');

    // The notice's own button is next; closing it gives the focus back to the chip.
    await page.keyboard.press('Tab');
    expect(await focusedName(page)).toBe('Cerrar aviso de la cuenta');
    await page.keyboard.press('Enter');
    await alert.waitFor({ state: 'detached' });
    await expect.poll(() => focusedName(page)).toMatch(/dj_mario-vega/);

    // Space freed: the next sign-out goes through.
    await script(page, (fake) => fake.reply('account_logout', { signedIn: false }), null);
    await chip.click();
    await page.getByRole('menuitem', { name: 'Cerrar sesión' }).click();
    await page.getByRole('heading', { name: 'Inicia sesión' }).waitFor();
    expectCleanPage();
    await page.close();
  });

  it('says that a sign-in the native side could not save holds for this run only', async () => {
    const page = await root({ account: { signedIn: false } });
    await page.getByRole('heading', { name: 'Inicia sesión' }).waitFor();
    await script(
      page,
      (fake, full) =>
        fake.emit('account-login', {
          status: 'signed-in',
          state: { signedIn: true, email: 'mario@example.com', djName: 'dj_mario-vega' },
          saveError: full,
        }),
      DATA_FULL,
    );
    const alert = page.getByRole('alert').filter({ hasText: 'Has entrado' });
    await alert.waitFor();
    expect(await alert.locator('p').textContent()).toBe(
      `Has entrado, pero al cerrar TRAKO tendrás que volver a iniciar sesión: ${DATA_FULL}`,
    );
    await checkScreen(page, 'sign-in-not-saved');
    expectCleanPage();
    await page.close();
  });
});

describe('a full disk', () => {
  it('names the output folder when a separation fails', async () => {
    const page = await root();
    await script(page, (fake) => fake.answerDialog('/music/Corta.mp3').reply('start_separation', '/home/dj/Música/TRAKO/Corta-1'), null);
    await startChosenSong(page);
    await emitProgress(page, { stage: 'error', pct: 0, error: JOBS_FULL, jobId: 'sep-6b1d0c2e-bfd4-2649' });
    const alert = page.getByRole('alert').filter({ hasText: 'No queda espacio' });
    await alert.waitFor();
    expect(await alert.locator('p').textContent()).toBe(`${JOBS_FULL} · código BFD42649`);
    await checkScreen(page, 'separation-full');
    expectCleanPage();
    await page.close();
  });

  it('says when a failed or cancelled separation kept its folder for the files the user put there', async () => {
    const page = await root();
    const kept = 'Se ha conservado la carpeta «/home/dj/Música/TRAKO/Corta-1» porque contiene otros archivos.';
    await script(page, (fake) => fake.answerDialog('/music/Corta.mp3').reply('start_separation', '/home/dj/Música/TRAKO/Corta-1'), null);
    await startChosenSong(page);
    await emitProgress(page, { stage: 'error', pct: 0, error: `${JOBS_FULL} ${kept}`, jobId: 'sep-6b1d0c2e-bfd4-2649' });
    const alert = page.getByRole('alert').filter({ hasText: 'No queda espacio' });
    await alert.waitFor();
    expect(await alert.locator('p').textContent()).toBe(`${JOBS_FULL} ${kept} · código BFD42649`);
    await checkScreen(page, 'separation-full-folder-kept');

    await page.getByRole('button', { name: /^Separar \d pistas$/ }).click();
    await page.getByRole('button', { name: 'Cancelar' }).click();
    await emitProgress(page, { stage: 'cancelled', pct: 0, message: `Separación cancelada. ${kept}`, jobId: 'sep-2' });
    const note = page.getByRole('status').filter({ hasText: 'Se ha conservado' });
    await note.waitFor();
    expect(await note.locator('p').textContent()).toBe(kept);
    await checkScreen(page, 'separation-cancelled-folder-kept');
    expectCleanPage();
    await page.close();
  });

  it('names the job folder when an export or a cut stem fails', async () => {
    // Stems as long as the session: the Studio's length is its stems'.
    const page = await root({}, 4);
    const full = 'No queda espacio en el disco de la carpeta «/home/dj/Música/TRAKO/Corta-1». Libera espacio e inténtalo de nuevo.';
    await script(page, (fake, text) => fake.fail('export_mix', text), full);
    await openSession(page, {
      dir: '/home/dj/Música/TRAKO/Corta-1',
      input: '/music/Corta.mp3',
      profile: 'fast',
      format: 'wav',
      stems: { vocals: '/jobs/c/stems/vocals.wav', drums: '/jobs/c/stems/drums.wav' },
      seconds: 4,
    });
    await page.getByRole('button', { name: 'Exportar mezcla' }).click();
    const alert = page.getByRole('alert').filter({ hasText: 'No queda espacio' });
    await alert.waitFor();
    expect(await alert.locator('p').textContent()).toMatch(new RegExp(`^No se pudo exportar la mezcla: ${full.replace(/[.()]/g, '\\$&')}`));
    await checkScreen(page, 'export-full');

    // A cut stem speaks of the track.
    await page.evaluate(() =>
      (globalThis as unknown as { __controllers: { separation: { getState(): { trim: { addSilence(stem: string, span: object): void } } } } }).__controllers.separation
        .getState()
        .trim.addSilence('vocals', { start: 1, end: 2 }),
    );
    await page.getByRole('button', { name: 'Descargar Voz con los cortes aplicados' }).click();
    await page.getByRole('alert').filter({ hasText: 'No se pudo guardar la pista recortada' }).waitFor();
    expect(await page.getByRole('alert').filter({ hasText: 'pista recortada' }).locator('p').textContent()).toBe(
      `No se pudo guardar la pista recortada: ${full}`,
    );
    expectCleanPage();
    await page.close();
  });

  it('names the engine folder when the set-up runs out of space', async () => {
    const page = await root({ engine: NOT_INSTALLED });
    await page.getByRole('heading', { name: /Preparando TRAKO/ }).waitFor();
    await script(
      page,
      (fake, full) =>
        fake.emit('engine-progress', { file: 'engine-cpu-2026.11.zip', received: 0, total: 1, state: 'error', error: full }),
      ENGINE_FULL,
    );
    const alert = page.getByRole('alert').filter({ hasText: 'No queda espacio' });
    await alert.waitFor();
    expect(await alert.textContent()).toContain(ENGINE_FULL);
    await checkScreen(page, 'engine-full');
    expectCleanPage();
    await page.close();
  });
});
