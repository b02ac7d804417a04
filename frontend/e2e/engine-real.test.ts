// SPDX-License-Identifier: MIT
// The first-run engine setup against the real native commands: the page host
// runs the install driver, which downloads the engine package from the web
// service's stand-in (catalog signed with a key made for this run, package
// served slowly so that the user can act on it). Cancelling a running or a
// paused download ends on "Descarga cancelada." with "Reintentar", leaves no
// part file, and a retry downloads from the start. Runs where the page host
// is named (TRAKO_PAGE_HOST, as the build's test does) and minisign exists.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { copyFile, link, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, type Browser } from './browser';
import { mount, openHarness } from './harness';
import { HOST, TOP, hostEnv, hostShell, startHost, type Host, missingForHost, skipWithReason, HOST_NAMED } from './pagehost';

const run = promisify(execFile);
const missing = missingForHost(HOST_NAMED, ['minisign is not installed', existsSync('/usr/bin/minisign')]);
const ready = missing === null;
const ENGINE = `engine-linux-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}.zip`;
// 400 kB served at 100 kB/s: four seconds in which to pause or cancel.
const PACKAGE_BYTES = 400_000;
const SLOW = 'throttle:100000';

let root = '';
let standin: ChildProcess | null = null;
let host: Host | null = null;
let browser: Browser | null = null;

async function startStandin(dir: string, args: string[]): Promise<{ child: ChildProcess; base: string }> {
  const child = spawn('/usr/bin/python3', [join(TOP, 'tests', 'fixtures', 'service', 'service_standin.py'), '--dir', dir, ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const reader = createInterface({ input: child.stdout! });
  const port = await new Promise<number>((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`stand-in exited with ${code}`)));
    reader.once('line', (line) => resolve(Number(line.split(' ')[1])));
  });
  return { child, base: `http://127.0.0.1:${port}` };
}

beforeAll(async () => {
  if (!ready) return;
  root = await mkdtemp(join(tmpdir(), 'trako-engine-real-'));
  for (const dir of ['home', 'shelf', 'service', 'keys', 'app']) await mkdir(join(root, dir));
  // The engine package: an interpreter that counts as installed, and filler.
  const entries = join(root, 'entries.json');
  await writeFile(
    entries,
    JSON.stringify([
      { name: 'bin/python3', data: '#!/bin/sh\n', mode: 0o100755 },
      { name: 'lib/runtime.bin', data: 'x'.repeat(PACKAGE_BYTES), method: 'store' },
    ]),
  );
  const pkg = join(root, 'shelf', ENGINE);
  await run('/usr/bin/python3', [join(TOP, 'tests', 'fixtures', 'packages', 'make_zip.py'), pkg, entries]);
  const { stdout: sha } = await run('sha256sum', [pkg]);
  const catalog = join(root, 'catalog.json');
  const size = readFileSync(pkg).length;
  await writeFile(
    catalog,
    JSON.stringify({ version: '3', issued_at: 1700000000, files: [{ name: ENGINE, sha256: sha.split(' ')[0], size, profiles: [] }] }),
  );
  const pub = join(root, 'keys', 'key.pub');
  const sec = join(root, 'keys', 'key.sec');
  await run('minisign', ['-G', '-W', '-p', pub, '-s', sec]);
  const service = await startStandin(join(root, 'service'), ['--catalog', catalog, '--catalog-key', sec, '--files', join(root, 'shelf')]);
  standin = service.child;
  // Signed in, and no engine anywhere (see below): the setup screen shows.
  const data = join(root, 'data', 'com.kovidj.trakokovi');
  await mkdir(data, { recursive: true });
  await writeFile(
    join(data, 'account.json'),
    JSON.stringify({
      device_fingerprint: 'fp-0123456789abcdef',
      analytics_id: 'an-0123456789abcdef',
      email: 'ana@example.com',
      dj_name: 'DJ Ana',
      last_state: { signedIn: true, email: 'ana@example.com', djName: 'DJ Ana' },
    }),
  );
  // The program without an engine anywhere near it, as a fresh install
  // before its first start: not beside the build's development engine.
  const exe = join(root, 'app', 'trako-page-host');
  await link(HOST, exe).catch(() => copyFile(HOST, exe));
  host = await startHost(
    hostEnv(root, { TRAKO_API_BASE: service.base }),
    ['--catalog-key', pub],
    exe,
  );
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  host?.child.kill('SIGTERM');
  standin?.kill('SIGTERM');
  if (root) await rm(root, { recursive: true, force: true });
});

function partFiles(): string[] {
  const dir = join(root, 'engine-home', 'downloads');
  return existsSync(dir) ? readdirSync(dir).filter((name) => name.endsWith('.part')) : [];
}

/** The Range header of each download of the engine package, in order (null without one). */
function packageRanges(): (string | null)[] {
  const log = join(root, 'service', 'requests.jsonl');
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8')
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line) as { path: string; headers: [string, string][] })
    .filter((request) => request.path === `/files/${ENGINE}`)
    .map((request) => request.headers.find(([key]) => key.toLowerCase() === 'range')?.[1] ?? null);
}

async function downloading(page: Page): Promise<void> {
  await page.locator('.prep-state', { hasText: / de \d/ }).waitFor({ timeout: 30_000 });
}

async function cancelled(page: Page): Promise<void> {
  const alert = page.getByRole('alert');
  await alert.waitFor({ timeout: 30_000 });
  expect(await alert.textContent()).toBe('Descarga cancelada.');
  expect(await page.getByRole('button', { name: 'Reintentar' }).isEnabled()).toBe(true);
  expect(await page.getByRole('button', { name: 'Pausar' }).count()).toBe(0);
  expect(await page.locator('.prep-state').allTextContents()).toEqual(['En espera']);
  expect(partFiles()).toEqual([]);
}

describe('the engine setup on the real commands', () => {
  skipWithReason(missing);
  it('cancels a running and then a paused download, and a retry downloads from the start to the end', async () => {
    if (!host || !browser) throw new Error('not started');
    // The first two downloads come slowly, the retry at full speed.
    await writeFile(join(root, 'service', 'downloads.json'), JSON.stringify({ [ENGINE]: [SLOW, SLOW] }));
    const { page, problems } = await openHarness({ browser, server: { origin: host.origin } } as never, undefined, hostShell(host));
    await mount(page, 'setup');
    await page.getByRole('heading', { name: 'Preparando TRAKO' }).waitFor({ timeout: 30_000 });

    // Running: the page's cancel action (the screen offers it only once paused).
    await downloading(page);
    await page.evaluate(() =>
      (globalThis as unknown as { __controllers: { setup: { cancel(): Promise<void> } } }).__controllers.setup.cancel(),
    );
    await cancelled(page);

    // Paused: no download runs any more, and "Cancelar" still ends it.
    await page.getByRole('button', { name: 'Reintentar' }).click();
    await downloading(page);
    await page.getByRole('button', { name: 'Pausar' }).click();
    await page.getByRole('button', { name: 'Reanudar' }).waitFor({ timeout: 30_000 });
    expect(await page.locator('.prep-state').first().textContent()).toMatch(/^En pausa · /);
    expect(partFiles()).toEqual([`${ENGINE}.part`]);
    await page.getByRole('button', { name: 'Cancelar' }).click();
    await cancelled(page);

    await page.getByRole('button', { name: 'Reintentar' }).click();
    await page.getByText('Motor listo.').waitFor({ timeout: 60_000 });
    expect(existsSync(join(root, 'engine-home', 'engine', 'bin', 'python3'))).toBe(true);
    expect(partFiles()).toEqual([]);
    // Three downloads, each from the first byte.
    expect(packageRanges()).toEqual([null, null, null]);
    expect(problems.violations).toEqual([]);
    expect(host.lines.filter((line) => 'refused' in line)).toEqual([]);
    await page.close();
  });
});
