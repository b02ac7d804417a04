// SPDX-License-Identifier: MIT
// A save the native side refused (a full disk), as the page shows it in
// Chromium over the fake shell: a consent that stays off, a sign-out that
// keeps the user signed in and says why, a sign-in that holds for this run.
// Each screen is kept at the three window sizes (test-results/disk) and
// worked by keyboard where the user acts.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { pageTrouble, script, seriousViolations, startHarness, type Harness, type ScreenPage } from './harness';
import { layoutFaults, WINDOW_SIZES } from './layout';
import { openRoot, type RootSetup } from './rootPage';

const SHOTS = join(import.meta.dirname, '..', 'test-results', 'disk');

/** What the native side answers when the data folder's disk is full. */
const DATA_FULL =
  'No queda espacio en el disco de la carpeta «/home/dj/.local/share/com.kovidj.trakokovi». Libera espacio e inténtalo de nuevo.';

let harness: Harness;
let last: ScreenPage | null = null;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

async function root(setup: RootSetup = {}): Promise<Page> {
  last = await openRoot(harness, setup);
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

    // The notice's own button is next; closing it keeps the focus in the workspace.
    await page.keyboard.press('Tab');
    expect(await focusedName(page)).toBe('Cerrar aviso de la cuenta');
    await page.keyboard.press('Enter');
    await alert.waitFor({ state: 'detached' });
    expect(await focusedName(page)).not.toBe('body');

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
