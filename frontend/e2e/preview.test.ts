// SPDX-License-Identifier: MIT
// The built page opened in Chromium without the desktop shell: the browser
// preview with its demo data, which makes no native call.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openPage, type Browser } from './browser';
import { seriousViolations } from './harness';
import { servePage, type PageServer } from './server';

const DIST = join(import.meta.dirname, '..', 'dist');
const SHOTS = join(import.meta.dirname, '..', 'test-results', 'screens');
const PREVIEW_LINE = 'Vista en navegador. Usa la aplicación de escritorio para importar y separar tus archivos.';

let browser: Browser;
let server: PageServer;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await servePage(DIST);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe('browser preview', () => {
  it('shows the preview line over the app with the demo account and asks only for its own files', async () => {
    const { page, problems } = await openPage(browser.context);
    const requests: string[] = [];
    page.on('request', (request) => requests.push(`${request.method()} ${request.url()}`));
    await page.goto(`${server.origin}/`);
    const line = page.getByText(PREVIEW_LINE, { exact: true });
    await line.waitFor();
    expect(await page.evaluate(() => '__TRAKO_KOVI_SHELL__' in globalThis)).toBe(false);
    await page.getByRole('button', { name: 'Vista en navegador' }).waitFor();
    await page.getByRole('button', { name: /DJ Demo/ }).waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    for (const [width, height] of [
      [1200, 820],
      [900, 800],
      [700, 800],
    ] as const) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: join(SHOTS, `preview-${width}x${height}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 820 });

    // The settings answer from memory: the consent stays switched, no update check is offered.
    await page.getByRole('navigation', { name: 'Navegación' }).getByRole('button', { name: 'Ajustes' }).click();
    const help = page.getByRole('switch', { name: 'Ayudar a mejorar TRAKO' });
    await help.click();
    expect(await help.getAttribute('aria-checked')).toBe('true');
    await page.getByRole('button', { name: 'Acerca de TRAKO' }).click();
    expect(await page.getByRole('button', { name: 'Buscar actualizaciones' }).isDisabled()).toBe(true);
    await page.getByText('Las actualizaciones solo funcionan en la aplicación instalada.').waitFor();
    await page.getByText('Versión vista previa · Beta').waitFor();
    // The update check would have run by now inside the app.
    await page.waitForTimeout(1_800);
    expect(await page.locator('.update-gate').count()).toBe(0);

    const foreign = requests.filter((entry) => !entry.startsWith(`GET ${server.origin}/`));
    expect(foreign).toEqual([]);
    expect(requests.every((entry) => /^GET \S+\/(|assets\/\S+|favicon\.ico)$/.test(entry))).toBe(true);
    // A browser asks for a favicon the page does not have; nothing else may be missing.
    expect(server.misses.filter((path) => path !== '/favicon.ico')).toEqual([]);
    expect(problems.console.filter((text) => !/directive 'asset-src'|^Failed to load resource: .*404/.test(text))).toEqual([]);
    expect(problems.violations).toEqual([]);
    await page.close();
  });
});
