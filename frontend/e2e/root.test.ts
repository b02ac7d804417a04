// SPDX-License-Identifier: MIT
// The whole interface from its root in Chromium over the fake shell, in
// strict mode: the stages, the rail, the toast, the update gate, the settings
// and the assistant connection panel. Each screen is checked with axe and kept
// as screenshots in test-results/screens.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, type Browser } from './browser';
import {
  calls,
  emitProgress,
  pageTrouble,
  script,
  seriousViolations,
  startChosenSong,
  startHarness,
  startQueue,
  type Harness,
  type ScreenPage,
} from './harness';
import { WINDOW_SIZES } from './layout';
import { INSTALLED, NOT_INSTALLED, POLICY, TOOLS, openRoot, type RootSetup } from './rootPage';

const SHOTS = join(import.meta.dirname, '..', 'test-results', 'screens');

let harness: Harness;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

// A test that moves the clock gets a browser of its own: the clock belongs to
// the whole browser context.
const ownBrowsers: Browser[] = [];

afterEach(async () => {
  for (const browser of ownBrowsers.splice(0)) await browser.close();
});

let last: ScreenPage | null = null;

async function root(setup: RootSetup = {}, clock?: Date): Promise<Page> {
  let target = harness;
  if (clock) {
    const browser = await launchBrowser();
    ownBrowsers.push(browser);
    target = { ...harness, browser };
  }
  last = await openRoot(target, setup, { clock });
  return last.page;
}

/** Axe finds nothing serious, and the screen is kept at the three window sizes. */
async function checkScreen(page: Page, name: string): Promise<void> {
  expect(await seriousViolations(page)).toEqual([]);
  for (const [width, height] of WINDOW_SIZES) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(SHOTS, `${name}-${width}x${height}.png`) });
  }
  await page.setViewportSize({ width: 1200, height: 820 });
}

function expectCleanPage(): void {
  expect(last && pageTrouble(harness, last.problems)).toEqual([]);
}

function fakeCount(page: Page, member: 'updateChecks' | 'installs' | 'restarts'): Promise<number> {
  return page.evaluate((name) => (globalThis as unknown as { __fake: Record<string, number> }).__fake[name] ?? 0, member);
}

describe('stages', () => {
  it('checks the account first, as a status', async () => {
    const page = await root({ holdAccount: true });
    const status = page.getByRole('status').filter({ hasText: 'Comprobando tu cuenta…' });
    await status.waitFor();
    expect(await status.getAttribute('class')).toBe('auth-loading');
    await checkScreen(page, 'account-check');
    await page.close();
  });

  it('shows the sign-in screen when signed out', async () => {
    const page = await root({ account: { signedIn: false } });
    await page.getByRole('heading', { name: 'Inicia sesión' }).waitFor();
    expect(await page.locator('nav.rail').count()).toBe(0);
    await checkScreen(page, 'sign-in');
    expectCleanPage();
    await page.close();
  });

  it('sets the engine up once in strict mode, then enters the app when it is installed', async () => {
    const page = await root({ engine: NOT_INSTALLED });
    await page.getByRole('heading', { name: /Preparando TRAKO/ }).waitFor();
    await checkScreen(page, 'engine-setup');
    expect(await calls(page, 'engine_install')).toHaveLength(1);
    await script(page, (fake, installed) => {
      fake.reply('engine_status', installed);
      fake.emit('engine-progress', { file: '', received: 1, total: 1, state: 'done', error: null });
    }, INSTALLED);
    await page.locator('nav.rail').waitFor();
    // The new engine is looked at again without a restart.
    await expect.poll(async () => (await calls(page, 'detect_tools')).length).toBeGreaterThanOrEqual(2);
    await page.close();
  });

  it('shows the application with rail, top bar and the Separate screen', async () => {
    const page = await root();
    await page.getByRole('navigation', { name: 'Navegación' }).waitFor();
    await page.getByRole('button', { name: 'Aceleración por GPU activa' }).waitFor();
    await page.getByRole('button', { name: /dj_mario-vega/ }).waitFor();
    await checkScreen(page, 'separate');
    expect(await page.getByText('Vista en navegador.').count()).toBe(0);
    expectCleanPage();
    await page.close();
  });
});

describe('the rail', () => {
  it('marks the selected screen, disables the Studio without stems and opens History', async () => {
    const page = await root();
    const rail = page.getByRole('navigation', { name: 'Navegación' });
    const separate = rail.getByRole('button', { name: 'Separar' });
    const studio = rail.getByRole('button', { name: 'Estudio' });
    const history = rail.getByRole('button', { name: 'Historial' });
    await separate.waitFor();
    expect(await separate.getAttribute('aria-current')).toBe('page');
    expect(await studio.isDisabled()).toBe(true);
    expect(await studio.getAttribute('title')).toBe('Estudio · separa una canción primero');
    await history.click();
    await page.getByRole('heading', { name: 'Historial' }).waitFor();
    expect(await history.getAttribute('aria-current')).toBe('page');
    expect(await separate.getAttribute('aria-current')).toBeNull();
    await checkScreen(page, 'history');
    await rail.getByRole('button', { name: 'Ajustes' }).click();
    await page.getByRole('dialog', { name: 'Ajustes' }).waitFor();
    expect(await rail.getByRole('button', { name: 'Ajustes' }).getAttribute('class')).toBe('rail-button selected');
    expect(await rail.getByRole('button', { name: 'Ajustes' }).getAttribute('aria-current')).toBeNull();
    await page.close();
  });

  it('disables Separar and Historial while one song separates, then shows the Studio', async () => {
    const page = await root();
    await script(page, (fake) => fake.answerDialog('/music/tema.mp3').reply('start_separation', '/jobs/tema'), null);
    await startChosenSong(page);
    const rail = page.getByRole('navigation', { name: 'Navegación' });
    await expect.poll(() => rail.getByRole('button', { name: 'Separar' }).isDisabled()).toBe(true);
    expect(await rail.getByRole('button', { name: 'Historial' }).getAttribute('title')).toBe(
      'Historial · espera a que termine la separación',
    );
    expect(await rail.getByRole('button', { name: 'Estudio' }).getAttribute('aria-current')).toBe('page');
    await checkScreen(page, 'processing');
    await emitProgress(page, { stage: 'done', pct: 100, stems: { vocals: '/jobs/tema/stems/vocals.flac' } });
    await emitProgress(page, { stage: 'finished', pct: 100 });
    await page.getByRole('region', { name: 'Reproducción' }).waitFor();
    expect(await rail.getByRole('button', { name: 'Separar' }).isDisabled()).toBe(false);
    await checkScreen(page, 'studio');
    await page.close();
  });
});

/**
 * What the separation's status region says from now on: the text of each
 * paragraph added to it, in order. A text changed in place is said by no
 * event on every engine, so the region never does it: `rewritten` counts such
 * changes.
 */
async function recordStatus(page: Page): Promise<{ said: () => Promise<string[]>; rewritten: () => Promise<number> }> {
  await page.evaluate(() => {
    const region = document.getElementById('separation-status');
    if (!region) throw new Error('no status region');
    const record = { said: [] as string[], rewritten: 0 };
    Object.assign(globalThis, { __status: record });
    new MutationObserver((mutations) => {
      for (const mutation of mutations) {
        if (mutation.type === 'characterData' || mutation.target !== region) record.rewritten += 1;
        for (const node of mutation.addedNodes) if (mutation.target === region) record.said.push(node.textContent ?? '');
      }
    }).observe(region, { childList: true, characterData: true, subtree: true });
  });
  const read = () => page.evaluate(() => (globalThis as unknown as { __status: { said: string[]; rewritten: number } }).__status);
  return { said: async () => (await read()).said, rewritten: async () => (await read()).rewritten };
}

/** The last text the region said. */
function lastSaid(page: Page): Promise<string> {
  return page.locator('#separation-status > p').last().textContent().then((text) => text ?? '');
}

describe('the separation status', () => {
  it('says each stage once, whatever the percentage does, and the end, each as a new paragraph', async () => {
    const page = await root();
    await page.locator('nav.rail').waitFor();
    const region = page.locator('#separation-status');
    expect(await region.getAttribute('role')).toBe('status');
    // Only what is added is read, not the texts still kept beside it.
    expect(await region.getAttribute('aria-atomic')).toBe('false');
    const status = await recordStatus(page);
    await script(page, (fake) => fake.answerDialog('/music/tema.mp3').reply('start_separation', '/jobs/tema'), null);
    await startChosenSong(page);
    await expect.poll(() => lastSaid(page)).toBe('Etapa 1 de 3: Preparar audio.');
    await emitProgress(page, { stage: 'separate', pct: 20, message: 'Demucs 1/4' });
    await expect.poll(() => lastSaid(page)).toBe('Etapa 2 de 3: Separar pistas.');
    for (const pct of [30, 45, 61]) {
      await emitProgress(page, { stage: 'separate', pct, message: `Demucs ${pct}` });
      await page.locator('.progress-numbers').getByText(`${pct}%`).waitFor();
    }
    await emitProgress(page, { stage: 'write', pct: 90 });
    await expect.poll(() => lastSaid(page)).toBe('Etapa 3 de 3: Guardar pistas.');
    await emitProgress(page, { stage: 'done', pct: 100, stems: { vocals: '/jobs/tema/stems/vocals.flac' } });
    await emitProgress(page, { stage: 'finished', pct: 100 });
    await page.getByRole('region', { name: 'Reproducción' }).waitFor();
    await expect.poll(() => lastSaid(page)).toBe('Separación terminada. Tus pistas están listas para escuchar.');
    expect(await status.said()).toEqual([
      'Etapa 1 de 3: Preparar audio.',
      'Etapa 2 de 3: Separar pistas.',
      'Etapa 3 de 3: Guardar pistas.',
      'Separación terminada. Tus pistas están listas para escuchar.',
    ]);
    expect(await status.rewritten()).toBe(0);
    await page.close();
  });

  it("says a worker's fallback once, after its stage", async () => {
    const page = await root();
    await page.locator('nav.rail').waitFor();
    const status = await recordStatus(page);
    await script(page, (fake) => fake.answerDialog('/music/tema.mp3').reply('start_separation', '/jobs/tema'), null);
    await startChosenSong(page);
    await expect.poll(() => lastSaid(page)).toBe('Etapa 1 de 3: Preparar audio.');
    const fallback = { stage: 'separate', pct: 30, message: 'El motor ONNX falló; sigo con PyTorch' };
    await emitProgress(page, { ...fallback, raw: { ...fallback, notice: 'engine_fallback', engine: 'torch' } });
    await expect.poll(() => lastSaid(page)).toBe('El motor ONNX falló; sigo con PyTorch');
    // The same notice again, and later progress, say nothing more.
    await emitProgress(page, { ...fallback, raw: { ...fallback, notice: 'engine_fallback', engine: 'torch' } });
    await emitProgress(page, { stage: 'separate', pct: 50, message: 'Demucs 2/4' });
    await page.locator('.progress-numbers').getByText('50%').waitFor();
    expect(await status.said()).toEqual([
      'Etapa 1 de 3: Preparar audio.',
      'Etapa 2 de 3: Separar pistas.',
      'El motor ONNX falló; sigo con PyTorch',
    ]);
    await page.close();
  });

  it('leaves a failure to the alert, and says a stop and a cancelled job', async () => {
    const page = await root();
    await page.locator('nav.rail').waitFor();
    const status = await recordStatus(page);
    await script(page, (fake) => fake.answerDialog('/music/tema.mp3').reply('start_separation', '/jobs/tema'), null);
    await startChosenSong(page);
    await emitProgress(page, { stage: 'separate', pct: 20 });
    await expect.poll(() => lastSaid(page)).toBe('Etapa 2 de 3: Separar pistas.');
    await emitProgress(page, { stage: 'error', pct: 20, error: 'Sin memoria en la GPU.' });
    await page.getByRole('alert').filter({ hasText: 'Sin memoria en la GPU.' }).waitFor();
    expect(await status.said()).toEqual(['Etapa 1 de 3: Preparar audio.', 'Etapa 2 de 3: Separar pistas.']);

    await page.getByRole('button', { name: /^Separar \d pistas$/ }).click();
    await emitProgress(page, { jobId: 'job-2', stage: 'separate', pct: 20 });
    await page.getByRole('heading', { name: 'Separar pistas' }).waitFor();
    await page.getByRole('button', { name: 'Cancelar' }).click();
    await expect.poll(() => lastSaid(page)).toBe('Deteniendo la separación.');
    await emitProgress(page, { jobId: 'job-2', stage: 'cancelled', pct: 0 });
    await expect.poll(() => lastSaid(page)).toBe('Separación cancelada. Puedes volver a empezar.');
    expect((await status.said()).slice(2)).toEqual([
      'Etapa 1 de 3: Preparar audio.',
      'Etapa 2 de 3: Separar pistas.',
      'Deteniendo la separación.',
      'Separación cancelada. Puedes volver a empezar.',
    ]);
    await page.close();
  });

  it("follows a queue song by song while its progress shows, and says each song's end and the queue's", async () => {
    const page = await root();
    await page.locator('nav.rail').waitFor();
    const status = await recordStatus(page);
    await startQueue(page, ['/music/uno.mp3', '/music/dos.mp3']);
    await expect.poll(() => lastSaid(page)).toBe('Canción 1 de 2. Etapa 1 de 3: Preparar audio.');
    await emitProgress(page, { stage: 'done', pct: 100, stems: { vocals: '/jobs/q/stems/vocals.flac' } });
    await emitProgress(page, { stage: 'finished', pct: 100 });
    await expect.poll(() => lastSaid(page)).toBe('Canción 2 de 2. Etapa 1 de 3: Preparar audio.');
    // Away from the progress view the stages are not said; the songs' ends are.
    await page.getByRole('navigation', { name: 'Navegación' }).getByRole('button', { name: 'Separar' }).click();
    await page.getByRole('heading', { name: 'Separar' }).waitFor();
    await emitProgress(page, { jobId: 'job-2', stage: 'separate', pct: 40 });
    await emitProgress(page, { jobId: 'job-2', stage: 'done', pct: 100, stems: { vocals: '/jobs/q/stems/vocals.flac' } });
    await emitProgress(page, { jobId: 'job-2', stage: 'finished', pct: 100 });
    await expect.poll(() => lastSaid(page)).toBe('La cola ha terminado. Abre cada canción en el estudio.');
    expect(await status.said()).toEqual([
      'Canción 1 de 2. Etapa 1 de 3: Preparar audio.',
      'Canción 1 de 2. Etapa 3 de 3: Guardar pistas.',
      'Canción 1 de 2 lista: «uno».',
      'Canción 2 de 2. Etapa 1 de 3: Preparar audio.',
      'Canción 2 de 2 lista: «dos».',
      'La cola ha terminado. Abre cada canción en el estudio.',
    ]);
    expect(await status.rewritten()).toBe(0);
    await page.close();
  });
});

describe("what the desktop's screen reader is told", () => {
  const announced = (page: Page) => page.evaluate(() => (globalThis as unknown as { __fake: { announced: string[] } }).__fake.announced);
  const active = (page: Page) =>
    page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim() ?? null);

  it('names each new screen, says each stage, and tells a failure by its cause with the log in its details', async () => {
    const page = await root();
    await page.locator('nav.rail').waitFor();
    await expect.poll(() => announced(page)).toEqual(['Separar una canción.']);
    await script(page, (fake) => fake.answerDialog('/music/tema.mp3').reply('start_separation', '/jobs/tema'), null);
    // The song chosen in the dialog is named.
    await page.getByRole('button', { name: 'Subir canción' }).click();
    await expect.poll(() => announced(page)).toContain('Canción elegida: «tema.mp3».');
    await page.getByRole('button', { name: /^Separar \d pistas$/ }).click();
    await expect.poll(() => announced(page)).toContain('Separando «tema.mp3». Etapa 1 de 3: Preparar audio.');
    await emitProgress(page, { stage: 'separate', pct: 20 });
    await expect.poll(() => announced(page)).toContain('Etapa 2 de 3: Separar pistas.');
    const log = '[mp3float @ 0x55d0c1a3b2c0] Header missing\n    Last message repeated 18 times';
    await emitProgress(page, { stage: 'error', pct: 20, error: log });
    const cause = 'No se pudo leer el audio: el archivo está dañado o no es un archivo de audio.';
    await expect.poll(() => announced(page)).toContain(`${cause} Separar una canción.`);
    const alert = page.getByRole('alert');
    // The code is shown, not said.
    expect(await alert.locator('p').textContent()).toBe(`${cause} · código JOB1`);
    await alert.getByText('Detalles').click();
    expect(await alert.locator('pre').textContent()).toBe(log);
    await checkScreen(page, 'failure-details');
    // Said once: closing its details and a new render say nothing more.
    await alert.getByText('Detalles').click();
    expect((await announced(page)).filter((text) => text.includes(cause))).toHaveLength(1);
    await page.close();
  });

  it('says a sent report with its words apart, and an update check once, not again when the section opens again', async () => {
    const page = await root();
    await page.locator('nav.rail').waitFor();
    await script(page, (fake) => fake.reply('report_problem', { reference: 'TR-1' }), null);
    await openSettings(page);
    await page.getByRole('button', { name: 'Reportar', exact: true }).click();
    await page.getByLabel('¿Qué pasó?').fill('Se quedó parado');
    await page.getByRole('button', { name: 'Enviar reporte' }).click();
    await expect
      .poll(() => announced(page))
      .toContain('Reporte enviado Referencia TR-1 Guárdala: con ella encontramos tu reporte. Kovi DJ te escribirá a mario@example.com.');
    await page.getByRole('button', { name: 'Listo' }).click();

    await script(page, (fake) => {
      (fake as unknown as { update: unknown }).update = null;
    }, null);
    const about = () =>
      page.getByRole('navigation', { name: 'Secciones' }).getByRole('button', { name: 'Acerca de TRAKO' }).click();
    await about();
    await page.getByRole('button', { name: 'Buscar actualizaciones' }).click();
    const result = await page.locator('.form-ok').textContent();
    expect(result).toMatch(/versión/);
    await expect.poll(async () => (await announced(page)).filter((text) => text.includes(result ?? '')).length).toBe(1);
    await page.getByRole('button', { name: 'Cerrar ajustes' }).click();
    await openSettings(page);
    await about();
    await page.locator('.form-ok').waitFor();
    await page.getByRole('navigation', { name: 'Secciones' }).getByRole('button', { name: 'General' }).click();
    await about();
    await page.locator('.form-ok').waitFor();
    // Something said after it: were the result said again, it would come first.
    await script(page, (fake) => fake.reply('export_diagnostic', '/home/mario/diagnostico.txt'), null);
    await page.getByRole('navigation', { name: 'Secciones' }).getByRole('button', { name: 'Privacidad y diagnóstico' }).click();
    await page.getByRole('button', { name: 'Exportar', exact: true }).click();
    await expect.poll(() => announced(page)).toContain('Diagnóstico guardado en /home/mario/diagnostico.txt');
    expect((await announced(page)).filter((text) => text.includes(result ?? ''))).toHaveLength(1);
    await page.close();
  });

  it('hands the focus of a renamed start button to its new self, and keeps Tab inside a dialog', async () => {
    const page = await root();
    await page.locator('nav.rail').waitFor();
    await script(page, (fake) => fake.drag('drop', ['/music/uno.mp3']), null);
    const single = page.getByRole('button', { name: /^Separar \d pistas$/ });
    await expect.poll(() => single.isEnabled()).toBe(true);
    await single.focus();
    await script(page, (fake) => fake.drag('drop', ['/music/uno.mp3', '/music/dos.mp3']), null);
    await expect.poll(() => active(page)).toBe('Separar 2 canciones');

    await page.getByRole('button', { name: 'Ajustes' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    // The current section is said with its button.
    expect(await dialog.getByRole('button', { name: 'Privacidad y diagnóstico' }).getAttribute('aria-describedby')).toBe(
      'settings-current',
    );
    // Shift+Tab on the first control goes to the last one, and Tab there back
    // to the first: the focus never stops on the page's body.
    await dialog.getByRole('button', { name: 'General' }).focus();
    await page.keyboard.press('Shift+Tab');
    expect(await page.evaluate(() => !!document.activeElement?.closest('dialog') && document.activeElement?.textContent !== 'General')).toBe(
      true,
    );
    await page.keyboard.press('Tab');
    expect(await active(page)).toBe('General');
    await page.close();
  });
});

describe('the account menu', () => {
  it('closes when the focus leaves it, and not when it moves to the chip', async () => {
    const page = await root();
    const chip = page.getByRole('button', { name: /dj_mario-vega/ });
    await chip.click();
    const menu = page.getByRole('menu', { name: 'Tu cuenta' });
    await menu.waitFor();
    // The first item has the focus; back to the chip keeps the menu open.
    await page.keyboard.press('Shift+Tab');
    expect(await chip.evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await menu.count()).toBe(1);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Cerrar sesión');
    // Past the last item to the screen below.
    await page.keyboard.press('Tab');
    await menu.waitFor({ state: 'detached' });
    expect(await chip.getAttribute('aria-expanded')).toBe('false');
    await page.close();
  });
});

async function finishFirstOfTwo(page: Page): Promise<void> {
  await page.locator('nav.rail').waitFor();
  await startQueue(page, ['/music/uno.mp3', '/music/dos.mp3']);
  await page.locator('.queue-pill').waitFor();
  await emitProgress(page, { stage: 'done', pct: 100, stems: { vocals: '/jobs/q/stems/vocals.flac' } });
  await emitProgress(page, { stage: 'finished', pct: 100 });
  await page.locator('.toast').waitFor();
}

describe('the ready toast', () => {
  it('shows the finished song with the queue button in the top bar', async () => {
    const page = await root();
    await finishFirstOfTwo(page);
    expect(await page.locator('.toast').getAttribute('role')).toBe('status');
    await page.locator('.toast').getByRole('button', { name: /^Abrir «.+» en el estudio$/ }).waitFor();
    expect(await page.locator('.queue-pill').getAttribute('title')).toBe('Ver el progreso de la separación');
    await checkScreen(page, 'toast');
    await page.close();
  });

  it('goes away by itself after 9 s', async () => {
    const page = await root({}, new Date('2026-11-27T10:00:00Z'));
    await finishFirstOfTwo(page);
    const toast = page.locator('.toast');
    await page.clock.runFor(8_900);
    expect(await toast.count()).toBe(1);
    await page.clock.runFor(200);
    await toast.waitFor({ state: 'detached' });
    await page.close();
  });
});

describe('the update check', () => {
  it('asks for the policy once, 1,500 ms after the strict-mode mount, and checks once', async () => {
    const page = await root({}, new Date('2026-11-27T10:00:00Z'));
    await page.locator('nav.rail').waitFor();
    await page.clock.runFor(1_400);
    expect(await calls(page, 'app_version_policy')).toHaveLength(0);
    await page.clock.runFor(200);
    await expect.poll(() => fakeCount(page, 'updateChecks')).toBe(1);
    await page.clock.runFor(5_000);
    expect(await calls(page, 'app_version_policy')).toHaveLength(1);
    expect(await fakeCount(page, 'updateChecks')).toBe(1);
    expect(await page.locator('.update-gate').count()).toBe(0);
    await page.close();
  });

  it('keeps a forced gate open on Escape, and a failed install asks to retry', async () => {
    const page = await root({ policy: { ...POLICY, minimumVersion: '0.2.3', latestVersion: '0.3.0' } });
    const gate = page.getByRole('dialog', { name: 'Actualiza TRAKO para seguir' });
    await gate.waitFor();
    await gate.getByText('ACTUALIZACIÓN OBLIGATORIA').waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Actualizar ahora');
    await checkScreen(page, 'update-gate');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    // A browser may shut the modal on the second Escape; the gate's close handler opens it again in the next task.
    await expect.poll(() => gate.isVisible()).toBe(true);
    await script(page, (fake) => {
      (fake as unknown as { update: unknown; installFailure: string }).update = { version: '0.3.0', currentVersion: '0.2.2' };
      (fake as unknown as { installFailure: string }).installFailure = 'firma inválida';
    }, null);
    await gate.getByRole('button', { name: 'Actualizar ahora' }).click();
    await gate.getByRole('button', { name: 'Reintentar' }).waitFor();
    expect(await gate.getByRole('alert').textContent()).toBe(
      'No se pudo instalar la actualización. Inténtalo de nuevo o descárgala a mano.',
    );
    expect(await calls(page, 'updater_log')).toEqual([{ message: 'no se pudo instalar 0.3.0: firma inválida' }]);
    await checkScreen(page, 'update-gate-failed');
    await gate.getByRole('button', { name: 'Descargar manualmente' }).click();
    await expect.poll(() => calls(page, 'open_update_download')).toEqual([{ url: 'https://kovidj.com/trako/descargar' }]);
    await page.close();
  });

  it('on a system package, blocks behind a gate whose one action is the download page, and records nothing', async () => {
    const setup = { policy: { ...POLICY, minimumVersion: '0.2.3', latestVersion: '0.3.0' } };
    last = await openRoot(harness, setup, {
      prepare: (p) =>
        p.evaluate(() => {
          (globalThis as unknown as { __fake: { systemPackage: boolean } }).__fake.systemPackage = true;
        }),
    });
    const { page } = last;
    const gate = page.getByRole('dialog', { name: 'Actualiza TRAKO para seguir' });
    await gate.waitFor();
    expect(await gate.locator('.dialog-copy').textContent()).toBe(
      'Esta versión ya no se puede usar. Se instaló con el gestor de paquetes del sistema, así que TRAKO no puede ' +
        'actualizarse sola: instala la versión 0.3.0 desde su página de descarga.',
    );
    expect(await gate.getByRole('button').allTextContents()).toEqual(['Descargar la versión 0.3.0']);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Descargar la versión 0.3.0');
    await checkScreen(page, 'update-gate-packaged');
    await page.keyboard.press('Enter');
    await expect.poll(() => calls(page, 'open_update_download')).toEqual([{ url: 'https://kovidj.com/trako/descargar' }]);
    await page.keyboard.press('Escape');
    await expect.poll(() => gate.isVisible()).toBe(true);
    expect(await fakeCount(page, 'updateChecks')).toBe(0);
    expect(await calls(page, 'updater_log')).toEqual([]);
    expectCleanPage();
    await page.close();
  });

  it('on a system package, tells of a newer version without blocking, and the settings say how it updates', async () => {
    const setup = { policy: { ...POLICY, minimumVersion: '0.2.0', latestVersion: '0.3.1' } };
    last = await openRoot(harness, setup, {
      prepare: (p) =>
        p.evaluate(() => {
          (globalThis as unknown as { __fake: { systemPackage: boolean } }).__fake.systemPackage = true;
        }),
    });
    const { page } = last;
    const notice = page.getByRole('status').filter({ hasText: 'Hay una versión nueva de TRAKO (0.3.1).' });
    await notice.waitFor();
    expect(await notice.locator('p').textContent()).toBe(
      'Hay una versión nueva de TRAKO (0.3.1). Esta instalación se actualiza con el gestor de paquetes del sistema: ' +
        'instálala con él o descárgala desde su página.',
    );
    expect(await page.locator('.update-gate').count()).toBe(0);
    await notice.getByRole('button', { name: 'Página de descarga' }).click();
    await expect.poll(() => calls(page, 'open_update_download')).toEqual([{ url: 'https://kovidj.com/trako/descargar' }]);

    await page.getByRole('button', { name: 'Ajustes' }).click();
    const dialog = page.getByRole('dialog', { name: 'Ajustes' });
    await dialog.getByRole('navigation', { name: 'Secciones' }).getByRole('button', { name: 'Acerca de TRAKO' }).click();
    await dialog
      .getByText(
        'TRAKO se instaló con el gestor de paquetes del sistema, que es el que la actualiza. Aquí puedes ver si hay una versión nueva.',
      )
      .waitFor();
    expect(await dialog.textContent()).not.toContain('TRAKO se actualiza sola');
    await dialog.getByRole('button', { name: 'Buscar actualizaciones' }).click();
    await dialog
      .getByText('Hay una versión nueva (0.3.1). Instálala con el gestor de paquetes del sistema o descárgala desde su página.')
      .waitFor();
    await page.keyboard.press('Escape');
    // By keyboard: the focus stays on a control once the notice goes.
    await notice.getByRole('button', { name: 'Cerrar aviso de la versión nueva' }).focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => notice.count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).not.toBe('BODY');
    expect(await fakeCount(page, 'updateChecks')).toBe(0);
    expect(await calls(page, 'updater_log')).toEqual([]);
    expectCleanPage();
    await page.close();
  });

  it('installs a newer release with progress and restarts', async () => {
    const page = await root();
    await script(page, (fake) => {
      const f = fake as unknown as { update: unknown; holdInstall: boolean; updateEvents: unknown[] };
      f.update = { version: '0.3.0', currentVersion: '0.2.2' };
      f.holdInstall = true;
      f.updateEvents = [{ event: 'start', contentLength: null }, { event: 'progress', chunkLength: 512 }];
    }, null);
    const gate = page.getByRole('dialog', { name: 'Actualizando TRAKO' });
    await gate.waitFor();
    await gate.getByText('NUEVA VERSIÓN').waitFor();
    await gate.getByText('Descargando la actualización…', { exact: true }).waitFor();
    expect(await gate.locator('.indeterminate').count()).toBe(1);
    await checkScreen(page, 'update-installing');
    await page.evaluate(() => (globalThis as unknown as { __fake: { finishInstall(): void } }).__fake.finishInstall());
    await expect.poll(() => fakeCount(page, 'restarts')).toBe(1);
    await page.close();
  });
});

async function openSettings(page: Page): Promise<void> {
  await page.getByRole('navigation', { name: 'Navegación' }).getByRole('button', { name: 'Ajustes' }).click();
  await page.getByRole('dialog', { name: 'Ajustes' }).waitFor();
}

describe('settings', () => {
  it('opens on "Privacidad y diagnóstico" with its button focused', async () => {
    const page = await root();
    await openSettings(page);
    await page.getByRole('heading', { name: 'Privacidad y diagnóstico' }).waitFor();
    const focused = await page.evaluate(() => [document.activeElement?.textContent, document.activeElement?.className]);
    expect(focused).toEqual(['Privacidad y diagnóstico', 'on']);
    await checkScreen(page, 'settings-privacy');
    expectCleanPage();
    await page.close();
  });

  it('sends the whole record for each toggle, and a failing save leaves the switch as the native side has it', async () => {
    const page = await root();
    await openSettings(page);
    const help = page.getByRole('switch', { name: 'Ayudar a mejorar TRAKO' });
    await help.click();
    await help.click();
    await expect.poll(() => calls(page, 'settings_set')).toEqual([
      { settings: { errorReports: true, helpImprove: true } },
      { settings: { errorReports: true, helpImprove: false } },
    ]);
    await script(page, (fake) => fake.fail('settings_set', 'disco lleno'), null);
    const reports = page.getByRole('switch', { name: 'Enviar informes de errores' });
    await reports.click();
    await page.getByRole('alert').filter({ hasText: 'No se pudo guardar el ajuste: disco lleno' }).waitFor();
    expect(await reports.getAttribute('aria-checked')).toBe('true');
    expect(await help.getAttribute('aria-checked')).toBe('false');
    await page.close();
  });

  it('shows the other sections and closes before the sign-out answers', async () => {
    const page = await root();
    await openSettings(page);
    const nav = page.getByRole('navigation', { name: 'Secciones' });
    await nav.getByRole('button', { name: 'General' }).click();
    await page.getByRole('button', { name: 'Aceleración por GPU activa' }).last().click();
    const system = page.getByRole('dialog', { name: 'Cómo trabaja tu equipo.' });
    await system.getByText('NVIDIA GeForce RTX 3060').waitFor();
    await checkScreen(page, 'system');
    await page.keyboard.press('Escape');
    await system.waitFor({ state: 'detached' });
    await nav.getByRole('button', { name: 'Acerca de TRAKO' }).click();
    await page.getByText('Versión 0.2.2 · Beta').waitFor();
    await checkScreen(page, 'settings-about');
    await nav.getByRole('button', { name: 'Cuenta' }).click();
    await page.getByText('Sesión iniciada como dj_mario-vega · mario@example.com').waitFor();
    await page.evaluate(() => {
      const fake = (globalThis as unknown as { __fake: { defer(c: string): unknown } }).__fake;
      (globalThis as unknown as { __logout: unknown }).__logout = fake.defer('account_logout');
    });
    await page.getByRole('button', { name: 'Cerrar sesión' }).click();
    // Closed while the sign-out has not answered; a sign-out that failed
    // keeps the user signed in, with the reason.
    await page.getByRole('dialog', { name: 'Ajustes' }).waitFor({ state: 'detached' });
    await expect.poll(() => page.evaluate(() => (globalThis as unknown as { __logout: { called: boolean } }).__logout.called)).toBe(true);
    await page.evaluate(() => (globalThis as unknown as { __logout: { reject(r: unknown): void } }).__logout.reject('sin red'));
    await page.getByRole('alert').filter({ hasText: 'No se pudo cerrar la sesión: sin red' }).waitFor();
    expect(await page.getByRole('heading', { name: 'Inicia sesión' }).count()).toBe(0);
    await page.close();
  });

  it('shows "Sin comprobar" in "TU EQUIPO" while there is no tool check', async () => {
    const page = await root({ failTools: true });
    await page.getByRole('button', { name: 'Revisar el equipo' }).click();
    const system = page.getByRole('dialog', { name: 'Cómo trabaja tu equipo.' });
    await system.waitFor();
    expect(await system.getByText('Sin comprobar', { exact: true }).count()).toBe(3);
    expect(await system.getByRole('button', { name: 'Volver a comprobar' }).isEnabled()).toBe(true);
    await system.getByRole('button', { name: 'Cerrar' }).click();
    await system.waitFor({ state: 'detached' });
    await page.close();
  });

  // A failed check reads as a failure in Spanish: never a stage (the progress
  // rules would turn a library's name into "Separando las pistas" or the
  // like), and the system's own text, which names the library, only behind
  // the disclosure.
  const WORKER_FAILED =
    'El motor de separación falló al comprobar este equipo. Vuelve a ejecutar el instalador completo para repararlo y, si sigue fallando, repórtalo desde Ajustes.';
  it.each([
    ['library', { device: 'none', message: 'El motor no pasó la comprobación: No module named demucs' }, WORKER_FAILED],
    ['model', { device: 'none', message: 'El motor no pasó la comprobación: Cargando BS-RoFormer: checkpoint ilegible' }, WORKER_FAILED],
    [
      'ffmpeg',
      { ffmpeg: false, message: 'No se encuentra FFmpeg, que hace falta para leer el audio. Vuelve a ejecutar el instalador para repararlo.' },
      'Falta el componente que lee audio y vídeo. Vuelve a ejecutar el instalador para repararlo.',
    ],
  ])('shows a failed check in "TU EQUIPO" as a failure: %s', async (name, check, shown) => {
    const page = await root({ tools: { ...TOOLS, ...check } });
    await page.getByRole('button', { name: 'Revisar el equipo' }).click();
    const system = page.getByRole('dialog', { name: 'Cómo trabaja tu equipo.' });
    await system.getByText(shown, { exact: true }).waitFor();
    const text = await system.innerText();
    expect(text).not.toMatch(/Separando|Cargando (?:el|los) modelo|Aislando|Preparando el audio|Procesando el audio/);
    expect(text).not.toMatch(/demucs|RoFormer|FFmpeg|module/i);
    await checkScreen(page, `system-failed-${name}`);
    expectCleanPage();
    await page.close();
  });
});

describe('the assistant connection panel', () => {
  it('shows both rows and the texts for other assistants', async () => {
    const page = await root();
    await openSettings(page);
    await page.getByRole('navigation', { name: 'Secciones' }).getByRole('button', { name: 'Usar con IA' }).click();
    await page.getByRole('button', { name: 'Conectar con Codex' }).waitFor();
    await checkScreen(page, 'settings-ai');
    await page.getByRole('button', { name: 'Ver cómo', exact: true }).click();
    await page.getByText('Tienes Claude Code en terminal.', { exact: false }).or(page.getByText('¿Usas Claude Code en terminal? Pega esto ahí:')).waitFor();
    await checkScreen(page, 'settings-ai-other');
    expectCleanPage();
    await page.close();
  });

  it('names Codex, connects it and copies the command with a two-second mark', async () => {
    const page = await root({}, new Date('2026-11-27T10:00:00Z'));
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.server.origin });
    await script(page, (fake) => fake.reply('mcp_connect', { path: '/home/u/.codex/config.toml', backup: null, already: false, installed: true }), null);
    await openSettings(page);
    await page.getByRole('navigation', { name: 'Secciones' }).getByRole('button', { name: 'Usar con IA' }).click();
    const connect = page.getByRole('button', { name: 'Conectar con Codex' });
    await connect.waitFor();
    await page.getByText('Añade TRAKO a Codex, en terminal y en su app. Un clic y queda conectado.').waitFor();
    expect(await page.getByRole('button', { name: 'Conectar con Claude' }).count()).toBe(1);
    await connect.click();
    await page
      .getByRole('status')
      .filter({ hasText: 'Listo. Cierra Codex del todo y vuelve a abrirlo; después pídele que separe una canción.' })
      .waitFor();
    expect(await calls(page, 'mcp_connect')).toEqual([{ target: 'chatgpt' }]);
    await page.getByRole('button', { name: 'Conectado con Codex. Volver a conectar' }).waitFor();

    await page.getByRole('button', { name: 'Ver cómo', exact: true }).click();
    await page.getByText('"/opt/trako/trako-kovi" --mcp', { exact: true }).waitFor();
    const commandRow = page.locator('.copy-row').filter({ has: page.getByText('"/opt/trako/trako-kovi" --mcp', { exact: true }) });
    // Its name says what it copies; its text shows the mark.
    const copyCommand = commandRow.getByRole('button', { name: 'Copiar el comando' });
    await copyCommand.click();
    await expect.poll(() => copyCommand.textContent()).toBe('✓ Copiado');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('"/opt/trako/trako-kovi" --mcp');
    await page.clock.runFor(1_900);
    expect(await copyCommand.textContent()).toBe('✓ Copiado');
    await page.clock.runFor(200);
    await expect.poll(() => copyCommand.textContent()).toBe('Copiar');
    expect(await calls(page, 'mcp_other_app_setup')).toHaveLength(1);
    expectCleanPage();
    await page.close();
  });
});
