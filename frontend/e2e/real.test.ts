// SPDX-License-Identifier: MIT
// The page against the real native commands: the test-only page host answers
// every command through the core library's command table, with the
// development engine's worker running tiny HTDemucs weights. A song dropped
// on the window is separated, played and cut in the Studio, exported, and
// removed with its folder from the History. Needs the host (TRAKO_PAGE_HOST)
// and the worker's interpreter (TRAKO_WORKER_PYTHON); skipped without them.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { COMMAND_NAMES } from '../src/bridge/ipc';
import { glueSeparators } from '../src/common/messages';
import { launchBrowser, type Browser } from './browser';
import { nativeArguments, pageArguments } from './contract';
import { mount, openHarness } from './harness';
import { laneWaveFaults, sweep, tickFaults } from './layout';
import { HOST, TOP, hostShell, startHost, type Host, endHost, hostEnv, missingForHost, skipWithReason } from './pagehost';

const run = promisify(execFile);
const PYTHON = process.env.TRAKO_WORKER_PYTHON ?? '';
const missing = missingForHost(['TRAKO_WORKER_PYTHON is not set (its ctest entry sets it)', PYTHON !== ''], [`no worker interpreter at ${PYTHON}`, existsSync(PYTHON)]);
const ready = missing === null;

let root = '';
let host: Host | null = null;
let browser: Browser | null = null;
let song = '';

beforeAll(async () => {
  if (!ready) return;
  root = await mkdtemp(join(tmpdir(), 'trako-real-'));
  await mkdir(join(root, 'home'));
  await mkdir(join(root, 'music'));
  // Tiny HTDemucs weights in a model cache of this run's own.
  await run(PYTHON, [
    '-c',
    'import sys; sys.path.insert(0, sys.argv[1]); from tiny_models import build_demucs_hub; ' +
      "build_demucs_hub(sys.argv[2], names=('htdemucs',))",
    join(TOP, 'tests', 'worker'),
    join(root, 'hf-home'),
  ]);
  song = join(root, 'music', 'Demo Song.wav');
  // An A major chord (A3 C#4 E4) over a kick every half second: 120 BPM in A major.
  const chord = [220, 277.18, 329.63].map((f) => `0.2*sin(2*PI*${f}*t)`).join('+');
  const kick = '0.8*sin(2*PI*80*t)*exp(-30*mod(t\\,0.5))';
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `aevalsrc=${chord}+${kick}:s=44100:d=4`, '-ac', '2', song]);
  host = await startHost(
    hostEnv(root, {
      HF_HOME: join(root, 'hf-home'),
      HUGGINGFACE_HUB_CACHE: join(root, 'hf-home', 'hub'),
      HF_HUB_OFFLINE: '1',
      TORCH_HOME: join(root, 'torch'),
    }),
  );
  browser = await launchBrowser();
});

afterAll(() => endHost(browser, host, root));

describe('the command contract', () => {
  it('gives every command the argument names its native body reads', () => {
    const page = pageArguments(join(import.meta.dirname, '..', 'src', 'bridge', 'ipc.ts'));
    const native = nativeArguments(join(TOP, 'src'));
    expect([...page.keys()].sort()).toEqual([...COMMAND_NAMES].sort());
    const table = Object.fromEntries([...page.keys()].map((name) => [name, native.get(name) ?? []]));
    expect(Object.fromEntries(page)).toEqual(table);
  });
});

describe('the page on the real commands', () => {
  skipWithReason(missing);
  it('names the same commands as the native command table', async () => {
    const { stdout } = await run(HOST, ['--list-commands']);
    expect([...(JSON.parse(stdout) as string[])].sort()).toEqual([...COMMAND_NAMES].sort());
  });

  it('separates a dropped song, exports a cut mix and deletes the session with its folder', async () => {
    if (!host || !browser) throw new Error('not started');
    const { page, problems } = await openHarness({ browser, server: { origin: host.origin } } as never, undefined, hostShell(host));
    await mount(page, 'app');
    const start = page.getByRole('button', { name: 'Separar 4 pistas' });
    await expect.poll(() => start.count(), { timeout: 60_000 }).toBe(1);
    await page.evaluate((path) => (globalThis as unknown as { __drop: (p: string[]) => void }).__drop([path]), song);
    await expect.poll(() => start.isEnabled(), { timeout: 60_000 }).toBe(true);
    await start.click();

    // The Studio comes forward with the four stems once the worker is done.
    await page.getByRole('button', { name: 'Reproducir' }).waitFor({ timeout: 170_000 });
    expect(await page.locator('.lane .lane-name').allTextContents()).toEqual(['Voz', 'Batería', 'Bajo', 'Otros / instrumental']);
    await expect.poll(() => page.locator('.transport .time.subdued').textContent(), { timeout: 20_000 }).toBe('0:04');
    // The head names the estimate as a Spanish-speaking DJ reads it: tempo, key, Camelot code.
    const headline = /^(\d+(?:\.\d)?) BPM · La mayor · 11B$/;
    const analysis = page.locator('.job-head .job-analysis');
    const shown = (await analysis.textContent()) ?? '';
    expect(shown).toMatch(headline);
    expect(Math.abs(Number(headline.exec(shown)![1]) - 120)).toBeLessThanOrEqual(1);
    // The stems play through the asset route.
    await page.getByRole('button', { name: 'Reproducir' }).click();
    await expect.poll(() => page.getByTestId('current-time').textContent(), { timeout: 20_000 }).not.toBe('0:00');
    await page.getByRole('button', { name: 'Pausar' }).click();
    // The real session's Studio fits the window at every size, in and out of trim mode.
    expect(await sweep(page, 'real-studio', { checks: laneWaveFaults })).toEqual([]);

    await page.keyboard.press('r');
    const inicio = page.getByRole('textbox', { name: 'Inicio de la exportación' });
    await inicio.fill('0:00,5');
    await inicio.press('Enter');
    const fin = page.getByRole('textbox', { name: 'Fin de la exportación' });
    await fin.fill('0:03');
    await fin.press('Enter');
    expect(await sweep(page, 'real-studio-trim', { checks: tickFaults, axeEverySize: true })).toEqual([]);
    await page.getByRole('button', { name: /^Exportar mezcla/ }).click();
    const outcome = page.getByText(/Mezcla guardada: |No se pudo exportar/);
    await outcome.waitFor({ timeout: 60_000 });
    expect(await outcome.textContent()).toContain('Mezcla guardada: ');
    const exported = await page.evaluate(
      () =>
        (globalThis as unknown as { __controllers: { separation: { getState(): { lastExport: { path: string } | null } } } })
          .__controllers.separation.getState().lastExport?.path ?? '',
    );
    const probe = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', exported]);
    expect(Math.abs(Number(probe.stdout.trim()) - 2.5)).toBeLessThanOrEqual(0.05);
    const jobDir = await page.evaluate(
      () =>
        (globalThis as unknown as { __controllers: { separation: { getState(): { outputDir: string } } } }).__controllers.separation.getState()
          .outputDir,
    );
    expect(existsSync(jobDir)).toBe(true);
    const manifest = JSON.parse(await readFile(join(jobDir, 'manifest.json'), 'utf8')) as { analysis: Record<string, unknown> };
    expect(manifest.analysis).toMatchObject({ key: 'A major', key_es: 'La mayor', camelot: '11B' });

    await page.getByRole('navigation').getByRole('button', { name: 'Historial' }).click();
    const item = page.locator('.history-item').filter({ hasText: 'Demo Song' });
    await item.waitFor({ timeout: 30_000 });
    expect(await item.locator('.history-detail').textContent()).toBe(glueSeparators(`4 pistas · Separación estándar · WAV · ${shown}`));
    // Reopened from its manifest, the session shows the same head.
    await item.getByRole('button', { name: /^Abrir «.+» en el estudio$/ }).click();
    await page.getByRole('button', { name: 'Reproducir' }).waitFor({ timeout: 30_000 });
    expect(await analysis.textContent()).toBe(shown);
    await page.getByRole('navigation').getByRole('button', { name: 'Historial' }).click();
    await item.waitFor({ timeout: 30_000 });
    expect(await sweep(page, 'real-history')).toEqual([]);
    await item.getByRole('button', { name: 'Eliminar Demo Song' }).click();
    const dialog = page.getByRole('dialog', { name: 'Eliminar «Demo Song»' });
    await dialog.locator('.dialog-copy strong').filter({ hasText: ' MB' }).waitFor();
    await dialog.getByText('Del historial y de la carpeta').click();
    await dialog.getByRole('button', { name: 'Eliminar para siempre' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 30_000 });
    expect(await page.locator('.history-item').filter({ hasText: 'Demo Song' }).count()).toBe(0);
    expect(existsSync(jobDir)).toBe(false);
    // That was the session open in the Studio: a new empty one took its place.
    const hasStems = await page.evaluate(
      () =>
        (globalThis as unknown as { __controllers: { separation: { getState(): { hasStems: boolean } } } }).__controllers.separation.getState()
          .hasStems,
    );
    expect(hasStems).toBe(false);
    // No policy violation, and every request the page made was taken by name and arguments.
    expect(problems.violations).toEqual([]);
    expect(host.lines.filter((line) => 'refused' in line)).toEqual([]);
    await page.close();
  }, 300_000);
});
