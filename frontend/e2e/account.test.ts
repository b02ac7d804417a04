// SPDX-License-Identifier: MIT
// Sign-in, the account chip and the problem report in Chromium, over the fake
// shell, as a user drives them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  calls,
  describedText,
  mount,
  openHarness,
  pageTrouble,
  script,
  seriousViolations,
  startHarness,
  type Harness,
  type ScreenPage,
} from './harness';

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

const ACCOUNT = { signedIn: true, email: 'mario@example.com', djName: 'dj_mario-vega' };

let last: ScreenPage | null = null;

/** Nothing went wrong on the page: no console error, refused resource or policy violation. */
function expectCleanPage(): void {
  expect(last && pageTrouble(harness, last.problems)).toEqual([]);
}

async function signedOut(): Promise<Page> {
  last = await openHarness(harness);
  const { page } = last;
  await script(
    page,
    (fake) => {
      fake.reply('account_state', { signedIn: false }).reply('settings_get', { errorReports: true, helpImprove: false });
    },
    null,
  );
  await mount(page, 'account');
  await page.getByRole('heading', { name: 'Inicia sesión' }).waitFor();
  return page;
}

async function signedIn(): Promise<Page> {
  last = await openHarness(harness);
  const { page } = last;
  await script(
    page,
    (fake, account) => {
      fake.reply('account_state', account).reply('settings_get', {});
    },
    ACCOUNT,
  );
  await mount(page, 'account');
  await page.getByRole('button', { name: /dj_mario-vega/ }).waitFor();
  return page;
}

describe('sign-in', () => {
  it('waits for the browser after "Continuar con Google" and enters with the initials on sign-in', async () => {
    const page = await signedOut();
    expect(await seriousViolations(page)).toEqual([]);
    await page.getByRole('button', { name: 'Continuar con Google' }).click();
    await page.getByRole('heading', { name: 'Termina en tu navegador' }).waitFor();
    await expect(page.getByText('Abrimos Google en tu navegador.').count()).resolves.toBe(1);
    expect(await page.getByRole('progressbar', { name: 'Esperando al navegador' }).count()).toBe(1);
    expect(await calls(page, 'account_login')).toEqual([{ provider: 'google' }]);
    expect(await seriousViolations(page)).toEqual([]);
    await script(page, (fake, account) => fake.emit('account-login', { status: 'signed-in', state: account }), ACCOUNT);
    const chip = page.getByRole('button', { name: /dj_mario-vega/ });
    await chip.waitFor();
    expect(await chip.locator('.avatar').textContent()).toBe('DM');
    expectCleanPage();
    await page.close();
  });

  it('says at once when the browser cannot come back to the app, and how to mend it', async () => {
    const page = await signedOut();
    await page.getByRole('button', { name: 'Continuar con Google' }).click();
    await page.getByRole('heading', { name: 'Termina en tu navegador' }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    await script(page, (fake) => fake.emit('account-login', { status: 'waiting', linkProblem: 'link_not_indexed' }), null);
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe(
      'El navegador no podrá devolverte a TRAKO: este sistema no tiene registrado ningún programa para los enlaces ' +
        '«trakokovi:». Instala el paquete desktop-file-utils (sudo apt install desktop-file-utils) y pulsa «Abrir el ' +
        'navegador otra vez».',
    );
    expect(await seriousViolations(page)).toEqual([]);
    // Opened again, the browser still cannot come back: the sentence stays.
    await page.getByRole('button', { name: 'Abrir el navegador otra vez' }).click();
    expect(await calls(page, 'account_login')).toEqual([{ provider: 'google' }, { provider: 'google' }]);
    expect(await page.getByRole('alert').count()).toBe(1);
    await page.getByRole('button', { name: 'Cancelar y elegir otra cuenta' }).click();
    await page.getByRole('heading', { name: 'Inicia sesión' }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    expectCleanPage();
    await page.close();
  });

  it('shows a failed start in brackets and goes back to the choice on cancel', async () => {
    const page = await signedOut();
    await script(page, (fake) => fake.fail('account_login', 'browser_not_opened'), null);
    await page.getByRole('button', { name: 'Continuar con Microsoft' }).click();
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('No se pudo iniciar sesión (browser_not_opened). Inténtalo de nuevo.');
    await script(page, (fake) => fake.reply('account_login', null), null);
    await page.getByRole('button', { name: 'Continuar con Microsoft' }).click();
    await page.getByText('Abrimos Microsoft en tu navegador.').waitFor();
    await page.getByRole('button', { name: 'Cancelar y elegir otra cuenta' }).click();
    await page.getByRole('heading', { name: 'Inicia sesión' }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    expectCleanPage();
    await page.close();
  });

  it('saves a diagnostic from the sign-in help', async () => {
    const page = await signedOut();
    await script(page, (fake) => fake.reply('export_diagnostic', '/home/dj/Descargas/trako-kovi-diagnostico-1.txt'), null);
    await page.getByRole('button', { name: '¿Problemas para iniciar sesión?' }).click();
    const dialog = page.getByRole('dialog', { name: '¿Problemas para iniciar sesión?' });
    await dialog.waitFor();
    expect(await describedText(dialog)).toBe(
      'Guarda un diagnóstico de tu equipo y envíalo a soporte@kovidj.com contando qué pasó. No incluye tus canciones ni tu correo.',
    );
    expect(await seriousViolations(page)).toEqual([]);
    await dialog.getByRole('button', { name: 'Guardar diagnóstico' }).click();
    await dialog.getByRole('button', { name: 'Guardar otra vez' }).waitFor();
    expect(await dialog.locator('.auth-help-saved').textContent()).toContain(
      'Guardado en /home/dj/Descargas/trako-kovi-diagnostico-1.txt. Envíalo a soporte@kovidj.com',
    );
    await dialog.getByRole('button', { name: 'Mostrar el archivo' }).click();
    await expect.poll(() => calls(page, 'open_in_explorer')).toEqual([{ path: '/home/dj/Descargas/trako-kovi-diagnostico-1.txt' }]);
    expect(await dialog.getByRole('alert').count()).toBe(0);
    // A desktop without a file manager: the failure shows, as the folder buttons show theirs.
    await script(
      page,
      (fake) => fake.fail('open_in_explorer', 'Failed to find default application for content type ‘inode/directory’'),
      null,
    );
    await dialog.getByRole('button', { name: 'Mostrar el archivo' }).click();
    await dialog.getByRole('alert').waitFor();
    expect(await dialog.getByRole('alert').textContent()).toBe(
      'No se pudo mostrar el archivo: Failed to find default application for content type ‘inode/directory’',
    );
    expect(await seriousViolations(page)).toEqual([]);
    await dialog.getByRole('button', { name: 'Cerrar' }).click();
    await dialog.waitFor({ state: 'detached' });
    expectCleanPage();
    await page.close();
  });

  it('keeps the keyboard on "Guardar diagnóstico" while it saves, and saves once', async () => {
    const page = await signedOut();
    await page.evaluate(() => {
      const fake = (globalThis as unknown as { __fake: { defer(c: string): unknown } }).__fake;
      (globalThis as unknown as { __save: unknown }).__save = fake.defer('export_diagnostic');
    });
    await page.getByRole('button', { name: '¿Problemas para iniciar sesión?' }).click();
    const dialog = page.getByRole('dialog', { name: '¿Problemas para iniciar sesión?' });
    await dialog.getByRole('button', { name: 'Guardar diagnóstico' }).focus();
    await page.keyboard.press('Enter');
    const busy = dialog.getByRole('button', { name: 'Guardando…' });
    await expect.poll(() => busy.getAttribute('aria-disabled')).toBe('true');
    const focused = () => page.evaluate(() => [document.activeElement?.textContent, document.activeElement?.matches(':focus-visible')]);
    expect(await focused()).toEqual(['Guardando…', true]);
    await page.keyboard.press('Enter');
    await page.evaluate(() =>
      (globalThis as unknown as { __save: { resolve(v: unknown): void } }).__save.resolve('/home/dj/Descargas/trako-kovi-diagnostico-1.txt'),
    );
    await dialog.getByRole('button', { name: 'Guardar otra vez' }).waitFor();
    expect(await dialog.getByRole('button', { name: 'Guardar otra vez' }).getAttribute('aria-disabled')).toBeNull();
    expect(await focused()).toEqual(['Guardar otra vez', true]);
    expect(await calls(page, 'export_diagnostic')).toHaveLength(1);
    await page.close();
  });
});

describe('account menu', () => {
  it('moves the focus with the arrows, wraps at both ends, and gives it back to the chip on Escape', async () => {
    const page = await signedIn();
    const chip = page.getByRole('button', { name: /dj_mario-vega/ });
    expect(await chip.getAttribute('aria-expanded')).toBe('false');
    await chip.click();
    const menu = page.getByRole('menu', { name: 'Tu cuenta' });
    await menu.waitFor();
    expect(await chip.getAttribute('aria-expanded')).toBe('true');
    expect(await chip.getAttribute('aria-controls')).toBe(await menu.getAttribute('id'));
    expect(await seriousViolations(page)).toEqual([]);
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
    expect(await focused()).toBe('Mi cuenta en kovidj.com');
    await page.keyboard.press('ArrowDown');
    expect(await focused()).toBe('Cerrar sesión');
    await page.keyboard.press('ArrowDown');
    expect(await focused()).toBe('Mi cuenta en kovidj.com');
    await page.keyboard.press('ArrowUp');
    expect(await focused()).toBe('Cerrar sesión');
    expect(await menu.locator('.menu-fine').textContent()).toBe('TRAKO 0.2.2');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    expect(await chip.evaluate((element) => element === document.activeElement)).toBe(true);
    await chip.click();
    await menu.waitFor();
    await page.mouse.click(600, 600);
    await menu.waitFor({ state: 'detached' });
    expectCleanPage();
    await page.close();
  });

  it('signs out from the menu, back to the sign-in screen', async () => {
    const page = await signedIn();
    await script(page, (fake) => fake.reply('account_logout', { signedIn: false }), null);
    await page.getByRole('button', { name: /dj_mario-vega/ }).click();
    await page.getByRole('menuitem', { name: 'Cerrar sesión' }).click();
    await page.getByRole('heading', { name: 'Inicia sesión' }).waitFor();
    expectCleanPage();
    await page.close();
  });
});

describe('problem report', () => {
  async function report(message = ''): Promise<Page> {
    last = await openHarness(harness);
    const { page } = last;
    await script(page, (fake, account) => fake.reply('account_state', account).reply('settings_get', {}), ACCOUNT);
    await mount(page, 'report', { message });
    await page.getByRole('dialog', { name: 'Reportar un problema' }).waitFor();
    return page;
  }

  it('sends the message trimmed with one attachment flag, once, and shows the reference', async () => {
    const page = await report();
    await script(
      page,
      (fake) => {
        fake.reply('report_preview', { recent_errors: '', system_report: null });
        // The reply waits a moment, so that a second press lands while sending.
        fake.reply('report_problem', () => new Promise((resolve) => setTimeout(() => resolve({ reference: 'TR-8K2Q' }), 300)));
      },
      null,
    );
    expect(await describedText(page.getByRole('dialog', { name: 'Reportar un problema' }))).toBe(
      'Kovi DJ lo revisa personalmente y te responde a tu correo.',
    );
    const send = page.getByRole('button', { name: 'Enviar reporte' });
    expect(await send.isDisabled()).toBe(true);
    const text = page.getByLabel('¿Qué pasó?');
    expect(await text.evaluate((element) => element === document.activeElement)).toBe(true);
    await text.fill('  Se quedó en 72 %  ');
    expect(await seriousViolations(page)).toEqual([]);
    await page.getByLabel(/Adjuntar los datos de mi equipo/).uncheck();
    await page.getByRole('button', { name: 'Ver qué se envía' }).click();
    const preview = page.getByLabel('Lo que se adjunta al reporte');
    await preview.waitFor();
    expect(await preview.textContent()).toContain('(ninguno)');
    expect(await preview.textContent()).toContain('(no se adjunta)');
    expect(await calls(page, 'report_preview')).toEqual([{ attachLog: false, attachSystem: false }]);
    await send.dblclick();
    await page.getByRole('heading', { name: 'Reporte enviado' }).waitFor();
    expect(await calls(page, 'report_problem')).toEqual([{ message: 'Se quedó en 72 %', attachLog: false, attachSystem: false }]);
    expect(await page.locator('.sent-box strong').textContent()).toBe('TR-8K2Q');
    expect(await page.getByRole('button', { name: 'Listo' }).evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await seriousViolations(page)).toEqual([]);
    await page.getByRole('button', { name: 'Listo' }).click();
    await page.getByText('Diálogo cerrado.').waitFor();
    expectCleanPage();
    await page.close();
  });

  it('maps a send failure to its message and keeps the form', async () => {
    const page = await report('Falló la separación (código ABCD1234).\n\nQué estaba haciendo: ');
    expect(await page.getByLabel('¿Qué pasó?').inputValue()).toBe('Falló la separación (código ABCD1234).\n\nQué estaba haciendo: ');
    await script(page, (fake) => fake.fail('report_problem', 'TRAKO_SIGNED_OUT'), null);
    await page.getByRole('button', { name: 'Enviar reporte' }).click();
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toBe('Tu sesión terminó. Vuelve a iniciar sesión.');
    expect(await page.getByRole('button', { name: 'Enviar reporte' }).isEnabled()).toBe(true);
    expectCleanPage();
    await page.close();
  });
});
