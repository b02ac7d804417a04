// SPDX-License-Identifier: MIT
// The shared widgets in Chromium, from the widget gallery (built apart, never
// shipped), under the same policy as the page.
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, type Browser } from './browser';
import { servePage, type PageServer } from './server';
import { MAKER_TERMS_URL } from '../src/common/config';

const GALLERY = join(import.meta.dirname, '..', 'dist-gallery');
const SHOTS = join(import.meta.dirname, '..', 'test-results');

let browser: Browser;
let server: PageServer;

beforeAll(async () => {
  server = await servePage(GALLERY);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

type Calls = [string, unknown][];

/** Opens the gallery; with `desktop`, a stand-in of the shell's page-side interface is installed first. */
async function gallery(desktop = false): Promise<Page> {
  const { page } = await openPage(browser.context);
  if (desktop) {
    await page.addInitScript(() => {
      const calls: [string, unknown][] = [];
      Object.assign(globalThis, {
        __calls: calls,
        __TRAKO_KOVI_SHELL__: {
          invoke: (command: string, args: unknown) => {
            calls.push([command, args]);
            return Promise.reject('url_not_allowed');
          },
          listen: () => Promise.resolve(() => undefined),
        },
      });
    });
  }
  await page.goto(`${server.origin}/gallery/index.html`);
  await page.getByTestId('icons').waitFor();
  return page;
}

describe('brand', () => {
  it('names the wordmark for assistive technology and hides the decorative mark', async () => {
    const page = await gallery();
    await expect(page.getByRole('img', { name: 'TRAKO KOVI DJ Beta' }).count()).resolves.toBe(1);
    const mark = page.locator('[data-testid=brand] > svg.trako-mark');
    expect(await mark.getAttribute('aria-hidden')).toBe('true');
    expect(await mark.locator('path').getAttribute('d')).toBe('M2 10v3M6 6v11M10 3v18M14 8v7M18 5v13M22 10v3');
    const logo = page.getByRole('img', { name: 'Kovi DJ', exact: true });
    expect(await logo.getAttribute('draggable')).toBe('false');
    // The logo is a bundled file, loaded from the page's own origin.
    expect(await logo.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)).toBe(true);
    expect(await logo.getAttribute('src')).toMatch(/^\/assets\/kovi-dj-k-[\w-]+\.svg$/);
    await page.close();
  });

  it('draws every icon of the set as a hidden line drawing', async () => {
    const page = await gallery();
    const icons = page.locator('[data-testid=icons] svg');
    // The 35 icons of the screens and the account chip's chevron.
    expect(await icons.count()).toBe(36);
    const shapes = await icons.evaluateAll((svgs) =>
      (svgs as SVGGraphicsElement[]).map((svg) => ({
        hidden: svg.getAttribute('aria-hidden'),
        fill: svg.getAttribute('fill'),
        width: svg.getAttribute('stroke-width'),
        drawn: svg.getBBox().width > 4 && svg.getBBox().height > 4,
      })),
    );
    for (const shape of shapes) expect(shape).toEqual({ hidden: 'true', fill: 'none', width: '1.6', drawn: true });
    await page.screenshot({ path: join(SHOTS, 'gallery.png'), fullPage: true });
    await page.close();
  });
});

describe('ToggleSwitch', () => {
  it('is a switch that reports the negated value and shows its state', async () => {
    const page = await gallery();
    const toggle = page.getByRole('switch', { name: 'Enviar informes de errores' });
    expect(await toggle.getAttribute('aria-checked')).toBe('false');
    await toggle.click();
    expect(await toggle.getAttribute('aria-checked')).toBe('true');
    expect(await toggle.getAttribute('class')).toBe('toggle on');
    // The knob sits at 20px from the left once on (it slides there over 0.14 s).
    await expect
      .poll(() => toggle.evaluate((e) => getComputedStyle(e, '::after').left))
      .toBe('20px');
    await toggle.click();
    const log = await page.evaluate(() => (globalThis as unknown as { __galleryLog: { toggles: boolean[] } }).__galleryLog);
    expect(log.toggles).toEqual([true, false]);
    const locked = page.getByRole('switch', { name: 'Bloqueado' });
    expect(await locked.isDisabled()).toBe(true);
    await page.close();
  });
});

describe('DialogFrame', () => {
  async function openDialog(page: Page) {
    await page.getByRole('button', { name: 'Abrir diálogo' }).click();
    const dialog = page.getByRole('dialog', { name: 'Eliminar del historial' });
    await dialog.waitFor();
    return dialog;
  }

  const closes = (page: Page) =>
    page.evaluate(() => (globalThis as unknown as { __galleryLog: { closes: number } }).__galleryLog.closes);

  it('opens modally, labelled by its heading, and closes on a backdrop click', async () => {
    const page = await gallery();
    const dialog = await openDialog(page);
    expect(await dialog.evaluate((d: HTMLDialogElement) => d.open && d.matches(':modal'))).toBe(true);
    expect(await dialog.getAttribute('class')).toBe('kovi-dialog dialog-modal');
    // A click inside the box keeps it open.
    await page.mouse.click(...(await centre(dialog)));
    expect(await dialog.isVisible()).toBe(true);
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    // A shut dialog is hidden at once; its close event, which runs the handler, follows as a task.
    await expect.poll(() => closes(page)).toBe(1);
    await page.close();
  });

  it('runs the close handler on Escape and on a dialog form', async () => {
    const page = await gallery();
    await openDialog(page);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await expect.poll(() => closes(page)).toBe(1);
    const dialog = await openDialog(page);
    await dialog.getByRole('button', { name: 'Listo' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await expect.poll(() => closes(page)).toBe(2);
    await page.close();
  });
});

async function centre(locator: ReturnType<Page['locator']>): Promise<[number, number]> {
  const box = await locator.boundingBox();
  if (!box) throw new Error('no box');
  return [box.x + box.width / 2, box.y + box.height / 2];
}

describe('ExternalLink', () => {
  it('is an ordinary new-window link in a browser', async () => {
    const page = await gallery();
    const link = page.getByRole('link', { name: 'Términos y Condiciones' });
    expect(await link.getAttribute('href')).toBe(MAKER_TERMS_URL);
    expect(await link.getAttribute('target')).toBe('_blank');
    expect(await link.getAttribute('rel')).toBe('noopener noreferrer');
    await page.close();
  });

  it('asks the shell to open the page in the desktop application, ignoring a refusal', async () => {
    const page = await gallery(true);
    const pagesBefore = browser.context.pages().length;
    await page.getByRole('link', { name: 'Términos y Condiciones' }).click();
    await expect
      .poll(() => page.evaluate(() => (globalThis as unknown as { __calls: Calls }).__calls))
      .toEqual([['open_url', { url: MAKER_TERMS_URL }]]);
    // No navigation and no new window; the refused call shows nothing.
    expect(page.url()).toBe(`${server.origin}/gallery/index.html`);
    expect(browser.context.pages().length).toBe(pagesBefore);
    expect(await page.getByRole('alert').count()).toBe(1);
    await page.close();
  });
});
