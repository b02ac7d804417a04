// SPDX-License-Identifier: MIT
// The History's first paint against the real native commands: a library of
// 2,000 job folders on disk, 292 of them hidden, shows its first screen
// within three times the time of a library of 20. Needs the host
// (TRAKO_PAGE_HOST, set by its ctest); skipped without it.
import { mkdir, mkdtemp, utimes, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { HISTORY_PAGE } from '../src/controllers/SeparationController';
import { PAGE_ROWS } from '../src/history/HistoryScreen';
import { HISTORY_DIRS_KEY, HISTORY_HIDDEN_KEY } from '../src/storage/storage';
import { launchBrowser, type Browser } from './browser';
import { openHarness } from './harness';
import { firstPaint, hiddenSpelling, isHidden, lastPage, libraryJobs, listedDirs } from './historyLibrary';
import { hostShell, startHost, type Host, endHost, hostEnv, missingForHost, skipWithReason, HOST_NAMED } from './pagehost';

const missing = missingForHost(HOST_NAMED);
const ready = missing === null;

let root = '';
let host: Host | null = null;
let browser: Browser | null = null;

/** Job folders as a run leaves them, one stem each: a manifest and its time. */
async function writeLibrary(folder: string, count: number): Promise<string[]> {
  const jobs = libraryJobs(count);
  for (let start = 0; start < jobs.length; start += 100) {
    await Promise.all(
      jobs.slice(start, start + 100).map(async ({ name, createdAt }) => {
        const dir = join(folder, name);
        await mkdir(join(dir, 'stems'), { recursive: true });
        const stem = join(dir, 'stems', 'vocals.wav');
        await writeFile(stem, 'RIFF');
        const manifest = join(dir, 'manifest.json');
        await writeFile(manifest, JSON.stringify({ input: `/music/${name}.mp3`, profile: 'fast', format: 'wav', stems: { vocals: stem } }));
        await utimes(manifest, createdAt / 1000, createdAt / 1000);
      }),
    );
  }
  return jobs.map(({ name }) => join(folder, name));
}

beforeAll(async () => {
  if (!ready) return;
  root = await mkdtemp(join(tmpdir(), 'trako-history-real-'));
  await mkdir(join(root, 'home'));
  host = await startHost(hostEnv(root));
  browser = await launchBrowser();
});

afterAll(() => endHost(browser, host, root));

describe('the History on the real commands', () => {
  skipWithReason(missing);
  it.each([
    { onDisk: HISTORY_PAGE + 1, older: false },
    { onDisk: HISTORY_PAGE + 2, older: true },
  ])('offers older sessions with $onDisk on disk, one of them hidden, only when there are more', async ({ onDisk, older }) => {
    if (!host || !browser) throw new Error('not started');
    const folder = join(root, `page-${onDisk}`);
    const dirs = await writeLibrary(folder, onDisk);
    const { page } = await openHarness({ browser, server: { origin: host.origin } } as never, undefined, hostShell(host));
    await page.evaluate(
      (arg) => {
        globalThis.localStorage.setItem(arg.dirsKey, JSON.stringify([arg.folder]));
        globalThis.localStorage.setItem(arg.hiddenKey, JSON.stringify([arg.hidden]));
      },
      { dirsKey: HISTORY_DIRS_KEY, hiddenKey: HISTORY_HIDDEN_KEY, folder, hidden: dirs[3]! },
    );
    await firstPaint(page);
    await page.getByRole('button', { name: 'Actualizar' }).waitFor();
    await expect.poll(async () => (await listedDirs(page)).length).toBe(HISTORY_PAGE);
    await lastPage(page);
    await page.getByRole('button', { name: 'Actualizar' }).waitFor();
    const more = page.getByRole('button', { name: 'Mostrar sesiones anteriores' });
    expect(await more.count()).toBe(older ? 1 : 0);
    for (const [width, height] of [[1200, 820], [980, 700], [700, 800]] as const) {
      await page.setViewportSize({ width, height });
      await page.locator('.history-item').last().scrollIntoViewIfNeeded();
      await page.screenshot({ path: `test-results/screens/history-page-end-${onDisk}-${width}x${height}.png` });
    }
    if (older) {
      await more.click();
      await expect.poll(async () => (await listedDirs(page)).length).toBe(onDisk - 1);
      await more.waitFor({ state: 'detached' });
    }
    const shown = dirs.filter((_, k) => k !== 3).map((dir) => dir.split('/').at(-1));
    expect((await listedDirs(page)).map((dir) => dir.split('/').at(-1))).toEqual(shown.slice(0, older ? onDisk - 1 : HISTORY_PAGE));
    await page.close();
  });

  // Songs whose names show nothing before their extension: each row, and
  // each of its buttons, must be told apart by eye and by ear.
  it('shows every song whose name is blanks or dots with a name of its own', async () => {
    if (!host || !browser) throw new Error('not started');
    const folder = join(root, 'blank-names');
    const names = [
      { file: ' .mp3', shown: 'nombre sin letras (espacio)' },
      { file: '   .mp3', shown: 'nombre sin letras (3 espacios)' },
      { file: '. .mp3', shown: 'nombre sin letras (punto y espacio)' },
      { file: '\u00a0.mp3', shown: 'nombre sin letras (espacio de no separación)' },
      { file: '..mp3', shown: 'nombre sin letras (punto)' },
      { file: 'Tema.mp3', shown: 'Tema' },
    ];
    const at = Date.UTC(2026, 2, 14, 17, 5);
    for (const [k, { file }] of names.entries()) {
      const dir = join(folder, `job-${k}`);
      await mkdir(join(dir, 'stems'), { recursive: true });
      const stem = join(dir, 'stems', 'vocals.wav');
      await writeFile(stem, 'RIFF');
      const manifest = join(dir, 'manifest.json');
      await writeFile(manifest, JSON.stringify({ input: `/music/${file}`, profile: 'fast', format: 'mp3', stems: { vocals: stem } }));
      // Newest first, in the table's order.
      await utimes(manifest, (at - k * 60_000) / 1000, (at - k * 60_000) / 1000);
    }
    const { page } = await openHarness({ browser, server: { origin: host.origin } } as never, undefined, hostShell(host));
    await page.evaluate(
      (arg) => {
        globalThis.localStorage.setItem(arg.dirsKey, JSON.stringify([arg.folder]));
        globalThis.localStorage.setItem(arg.hiddenKey, '[]');
      },
      { dirsKey: HISTORY_DIRS_KEY, hiddenKey: HISTORY_HIDDEN_KEY, folder },
    );
    await firstPaint(page);
    const rows = page.locator('.history-item');
    await expect.poll(() => rows.count()).toBe(names.length);
    const shown = names.map((name) => name.shown);
    expect(await page.locator('.history-item strong').allTextContents()).toEqual(shown);
    // What a screen reader says of each row's buttons, in the list's order.
    const said = (pattern: RegExp) =>
      page
        .locator('.history-item')
        .getByRole('button', { name: pattern })
        .evaluateAll((buttons) => buttons.map((button) => button.getAttribute('aria-label')));
    expect(await said(/^Abrir «/)).toEqual(shown.map((name) => `Abrir «${name}» en el estudio`));
    expect(await said(/^Eliminar /)).toEqual(shown.map((name) => `Eliminar ${name}`));
    expect(await said(/^Mostrar la carpeta de /)).toEqual(shown.map((name) => `Mostrar la carpeta de «${name}»`));
    await page.getByRole('button', { name: 'Eliminar nombre sin letras (3 espacios)', exact: true }).click();
    await page.getByRole('heading', { name: 'Eliminar «nombre sin letras (3 espacios)»' }).waitFor();
    for (const [width, height] of [[1200, 820], [980, 700], [700, 800]] as const) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: `test-results/screens/history-blank-names-${width}x${height}.png` });
    }
    await page.keyboard.press('Escape');
    await page.getByRole('heading', { name: /^Eliminar «/ }).waitFor({ state: 'detached' });
    for (const [width, height] of [[1200, 820], [980, 700], [700, 800]] as const) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: `test-results/screens/history-blank-names-list-${width}x${height}.png` });
    }
    await page.close();
  });

  it('paints the first screen of 2,000 jobs within three times the time of 20', async () => {
    if (!host || !browser) throw new Error('not started');
    const few = await writeLibrary(join(root, 'few'), 20);
    const many = await writeLibrary(join(root, 'many'), 2000);
    const hidden = many.flatMap((dir, k) => (isHidden(k) ? [hiddenSpelling(dir, k)] : []));
    const { page } = await openHarness({ browser, server: { origin: host.origin } } as never, undefined, hostShell(host));
    const library = (dirs: string[], hide: string[]) =>
      page.evaluate(
        (arg) => {
          globalThis.localStorage.setItem(arg.dirsKey, JSON.stringify(arg.dirs));
          globalThis.localStorage.setItem(arg.hiddenKey, JSON.stringify(arg.hide));
        },
        { dirsKey: HISTORY_DIRS_KEY, hiddenKey: HISTORY_HIDDEN_KEY, dirs, hide },
      );
    const times: Record<'few' | 'many', number[]> = { few: [], many: [] };
    // The best of each, over four rounds and more while a busy machine keeps
    // the two apart (up to twelve): what the page costs, not what the disk waits.
    for (let round = 0; round < 12; round += 1) {
      await library([join(root, 'few')], []);
      times.few.push(await firstPaint(page));
      await library([join(root, 'many')], hidden);
      times.many.push(await firstPaint(page));
      if (round >= 3 && Math.min(...times.many) < 3 * Math.min(...times.few)) break;
    }
    // The newest shown sessions, none of the hidden ones.
    const shown = many.filter((_, k) => !isHidden(k)).slice(0, PAGE_ROWS);
    expect(await page.locator('.history-item strong').allTextContents()).toEqual(shown.map((dir) => dir.split('/').at(-1)));
    expect(few).toHaveLength(20);
    const fewest = Math.min(...times.few);
    const most = Math.min(...times.many);
    console.log(`first paint on the real commands: 20 jobs ${fewest.toFixed(1)} ms, 2000 jobs ${most.toFixed(1)} ms (${(most / fewest).toFixed(2)}x)`);
    expect(most).toBeLessThan(3 * fewest);
    await page.close();
  });
});
