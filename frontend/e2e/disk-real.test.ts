// SPDX-License-Identifier: MIT
// A full disk under the application's data folder, against the real native
// commands: the page host runs in a mount namespace of its own with that
// folder on a small tmpfs, filled once the signed-in account.json is on it.
// Turning "Ayudar a mejorar TRAKO" on is refused: the switch stays off with
// the reason, and the native side still answers the old consent. Signing
// out is refused: the window stays signed in, with the reason. Needs the
// host (TRAKO_PAGE_HOST) and root for the mount; skipped otherwise.
import { mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, type Browser } from './browser';
import { mount, openHarness } from './harness';
import { HOST, hostShell, startHost, type Host, endHost, hostEnv, missingForHost, skipWithReason, HOST_NAMED } from './pagehost';

const missing = missingForHost(HOST_NAMED, ['not root: it mounts a small tmpfs', process.getuid?.() === 0]);
const ready = missing === null;

/** Mounts a small tmpfs on the data folder, puts the account in it, fills it, then runs the host. */
const FULL_DATA_FOLDER =
  'mount -t tmpfs -o size=256k tmpfs "$1" && cp "$2" "$1/account.json" && ' +
  '{ dd if=/dev/zero of="$1/.filler" bs=4096 2>/dev/null; true; } && shift 2 && exec "$@"';

let root = '';
let data = '';
let host: Host | null = null;
let browser: Browser | null = null;

beforeAll(async () => {
  if (!ready) return;
  root = await mkdtemp(join(tmpdir(), 'trako-disk-real-'));
  data = join(root, 'data', 'com.kovidj.trakokovi');
  await mkdir(data, { recursive: true });
  await mkdir(join(root, 'home'));
  const account = join(root, 'account.json');
  await writeFile(
    account,
    JSON.stringify({
      device_fingerprint: 'fp-0123456789abcdef',
      analytics_id: 'an-0123456789abcdef',
      email: 'mario@example.com',
      dj_name: 'dj_mario-vega',
      last_state: { signedIn: true, email: 'mario@example.com', djName: 'dj_mario-vega' },
      settings: { errorReports: true, helpImprove: false },
    }),
  );
  host = await startHost(
    hostEnv(root),
    [],
    HOST,
    ['unshare', '--mount', '--', 'sh', '-c', FULL_DATA_FOLDER, 'sh', data, account],
  );
  browser = await launchBrowser();
});

afterAll(() => endHost(browser, host, root));

describe('a full data folder on the real commands', () => {
  skipWithReason(missing);
  it('keeps the consent off and the user signed in, each with the reason', async () => {
    if (!host || !browser) throw new Error('not started');
    const { page } = await openHarness({ browser, server: { origin: host.origin } } as never, undefined, hostShell(host));
    await mount(page, 'root');
    await page.locator('nav.rail').waitFor({ timeout: 60_000 });
    const full = `No queda espacio en el disco de la carpeta «${data}». Libera espacio e inténtalo de nuevo.`;

    await page.getByRole('navigation', { name: 'Navegación' }).getByRole('button', { name: 'Ajustes' }).click();
    const help = page.getByRole('switch', { name: 'Ayudar a mejorar TRAKO' });
    await help.click();
    const refused = page.getByRole('alert').filter({ hasText: 'No se pudo guardar el ajuste' });
    await refused.waitFor();
    expect(await refused.textContent()).toBe(`No se pudo guardar el ajuste: ${full}`);
    expect(await help.getAttribute('aria-checked')).toBe('false');
    const consents = await page.evaluate(() =>
      (globalThis as unknown as { __TRAKO_KOVI_SHELL__: { invoke(c: string): Promise<unknown> } }).__TRAKO_KOVI_SHELL__.invoke(
        'settings_get',
      ),
    );
    expect(consents).toEqual({ errorReports: true, helpImprove: false });
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: /dj_mario-vega/ }).click();
    await page.getByRole('menuitem', { name: 'Cerrar sesión' }).click();
    const kept = page.getByRole('alert').filter({ hasText: 'No se pudo cerrar la sesión' });
    await kept.waitFor();
    expect(await kept.locator('p').textContent()).toBe(`No se pudo cerrar la sesión: ${full}`);
    expect(await page.getByRole('heading', { name: 'Inicia sesión' }).count()).toBe(0);
    expect(await page.locator('nav.rail').count()).toBe(1);
    const state = await page.evaluate(() =>
      (globalThis as unknown as { __TRAKO_KOVI_SHELL__: { invoke(c: string): Promise<unknown> } }).__TRAKO_KOVI_SHELL__.invoke(
        'account_state',
      ),
    );
    expect(state).toEqual({ signedIn: true, email: 'mario@example.com', djName: 'dj_mario-vega' });
    await page.close();
  });
});
