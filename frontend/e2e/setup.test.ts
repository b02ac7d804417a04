// SPDX-License-Identifier: MIT
// The first-run engine setup in Chromium over the fake shell.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { calls, mount, openHarness, pageTrouble, script, seriousViolations, startHarness, type Harness, type ScreenPage } from './harness';

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

const GIB = 2 ** 30;
const STATUS = {
  installed: false,
  variant: 'cuda',
  missing: ['engine-cuda-2026.11.zip', 'models-demucs-2026.11.zip'],
  hardware: { gpu: 'NVIDIA GeForce RTX 3060', nvidia: true, dedicated: true, ramGb: 15.8, freeGb: 9.5 },
  unsupported: null,
};

async function setup(status: Record<string, unknown> = STATUS): Promise<ScreenPage> {
  const { page, problems } = await openHarness(harness);
  await script(
    page,
    (fake, reply) => {
      fake.reply('engine_status', reply).reply('account_state', { signedIn: true, email: 'dj@example.com' }).reply('settings_get', {});
    },
    status,
  );
  await mount(page, 'setup');
  await page.getByRole('heading', { name: 'Preparando TRAKO' }).waitFor();
  return { page, problems };
}

function progress(page: Page, file: string, state: string, received = 0, total = 0, error?: string): Promise<void> {
  return script(
    page,
    (fake, payload) => fake.emit('engine-progress', payload),
    { file, state, received, total, ...(error ? { error } : {}) },
  );
}

describe('engine setup', () => {
  it('starts the install once in strict mode and shows each package with its size and state', async () => {
    const { page, problems } = await setup();
    await expect.poll(() => calls(page, 'engine_install')).toHaveLength(1);
    expect(await page.locator('.prep-hardware strong').textContent()).toBe('NVIDIA GeForce RTX 3060 · 16 GB de RAM · 9,5 GB libres');
    expect(await page.locator('.prep-sub').textContent()).toBe('Usaremos tu tarjeta gráfica: separa mucho más rápido.');
    await progress(page, 'engine-cuda-2026.11.zip', 'downloading', 1_288_490_188, 2.5 * GIB);
    const first = page.locator('.prep-row').first();
    await first.locator('.prep-size', { hasText: '2,5 GB' }).waitFor();
    expect(await first.locator('.prep-state').textContent()).toBe('1,2 de 2,5 GB');
    // 1,288,490,188 × 100 / 2,684,354,560 = 47.99…, rounded down.
    expect(await page.getByRole('progressbar', { name: 'Motor de separación para GPU' }).getAttribute('aria-valuenow')).toBe('47');
    expect(await page.locator('.prep-row').nth(1).locator('.prep-state').textContent()).toBe('En espera');
    expect(await seriousViolations(page)).toEqual([]);

    await page.getByRole('button', { name: 'Pausar' }).click();
    await expect.poll(() => calls(page, 'engine_pause')).toHaveLength(1);
    await progress(page, 'engine-cuda-2026.11.zip', 'paused', 1_288_490_188, 2.5 * GIB);
    await page.getByRole('button', { name: 'Reanudar' }).waitFor();
    expect(await first.locator('.prep-state').textContent()).toBe('En pausa · 1,2 de 2,5 GB');
    await page.getByRole('button', { name: 'Cancelar' }).click();
    await expect.poll(() => calls(page, 'engine_cancel')).toHaveLength(1);
    await progress(page, '', 'error', 0, 0, 'cancelled');
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('Descarga cancelada.');
    await page.getByRole('button', { name: 'Reintentar' }).click();
    await expect.poll(() => calls(page, 'engine_install')).toHaveLength(2);
    expect(pageTrouble(harness, problems)).toEqual([]);
    await page.close();
  });

  it('leaves the screen when the whole install is done', async () => {
    const { page } = await setup();
    await progress(page, 'engine-cuda-2026.11.zip', 'done', 10, 10);
    await progress(page, 'models-demucs-2026.11.zip', 'unpacking', 10, 10);
    expect(await page.locator('.prep-row').nth(1).locator('.prep-state').textContent()).toBe('Instalando…');
    await script(page, (fake, status) => fake.reply('engine_status', { ...status, installed: true, missing: [] }), STATUS);
    await progress(page, '', 'done');
    await page.getByText('Motor listo.').waitFor();
    // One status call at the start (the strict double run included) and one after the install.
    expect(await calls(page, 'engine_status')).toHaveLength(2);
    await page.close();
  });

  it('shows only the reason and the report link on a computer that cannot run the engine', async () => {
    const { page } = await setup({ ...STATUS, variant: 'cpu', unsupported: 'Este equipo necesita Windows 10 de 64 bits.' });
    expect(await page.getByRole('alert').textContent()).toBe('Este equipo necesita Windows 10 de 64 bits.');
    for (const name of ['Pausar', 'Reanudar', 'Reintentar', 'Cancelar']) {
      expect(await page.getByRole('button', { name }).count()).toBe(0);
    }
    expect(await page.getByRole('link', { name: '¿Sin internet? Usa el instalador completo' }).count()).toBe(0);
    expect(await calls(page, 'engine_install')).toEqual([]);
    expect(await seriousViolations(page)).toEqual([]);
    await page.getByRole('button', { name: 'Reportar un problema' }).click();
    const message = page.getByLabel('¿Qué pasó?');
    await message.waitFor();
    expect(await message.inputValue()).toBe(
      'Falló la preparación de TRAKO (descarga del motor o de los modelos).\n\nQué estaba haciendo: ',
    );
    await page.close();
  });

  it('shows a refused install as an error with "Reintentar"', async () => {
    const { page } = await openHarness(harness);
    await script(
      page,
      (fake, status) => {
        fake.reply('engine_status', status).fail('engine_install', 'Ya se está descargando el motor.');
      },
      STATUS,
    );
    await mount(page, 'setup');
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('Ya se está descargando el motor.');
    expect(await page.getByRole('button', { name: 'Reintentar' }).isEnabled()).toBe(true);
    await page.close();
  });
});
