// SPDX-License-Identifier: MIT
// The History screen in Chromium over the fake shell: the list, reopening a
// session in the Studio, the folder sizes and both ways of removing a session.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { glueSeparators } from '../src/common/messages';
import { HISTORY_MORE, HISTORY_PAGE } from '../src/controllers/SeparationController';
import { historyDetail } from '../src/domain/analysis';
import { HISTORY_HIDDEN_KEY } from '../src/storage/storage';
import { PAGE_ROWS } from '../src/history/HistoryScreen';
import { firstPaint, hiddenSpelling, isHidden, lastPage, libraryJobs, listedDirs, shownDirs } from './historyLibrary';
import { calls, describedText, mount, openHarness, pageTrouble, script, seriousViolations, startHarness, type Harness } from './harness';
import { openRoot } from './rootPage';

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

const ENTRY = {
  dir: '/jobs/Mi Tema-1',
  songName: 'Mi Tema',
  input: '/music/Mi Tema.mp3',
  requestedBy: null,
  profile: 'fast',
  format: 'flac',
  analysis: { bpm: 124, key: 'A minor', camelot: '8A' },
  createdAt: Date.UTC(2026, 2, 14, 17, 5),
  available: true,
  stemCount: 4,
};

const OTHER = {
  ...ENTRY,
  dir: '/jobs/Otra-2',
  songName: 'Otra',
  input: '',
  requestedBy: '  Claude ',
  profile: 'misterio',
  format: 'wav',
  analysis: null,
  createdAt: 0,
  available: false,
  stemCount: 2,
};

async function openHistory(entries: unknown[], size: number | string = 300 * 1024): Promise<Page> {
  const { page } = await openHarness(harness);
  await script(
    page,
    (fake, arg) => {
      fake.reply('list_jobs', arg.entries);
      if (typeof arg.size === 'number') fake.reply('job_disk_usage', arg.size);
      else fake.fail('job_disk_usage', arg.size);
      fake.reply('open_in_explorer', null);
    },
    { entries, size },
  );
  await mount(page, 'history');
  await page.getByRole('heading', { name: 'Historial' }).waitFor();
  return page;
}

describe('history list', () => {
  it('says where a listing put back what a delete cut short had left on its way out', async () => {
    const told =
      'Se ha recuperado lo que un borrado interrumpido dejó a medio quitar en «/jobs»: ahora está en «/jobs/recuperado-0123456789abcdef».';
    const { page, problems } = await openHarness(harness);
    await script(
      page,
      (fake, arg) => {
        fake.reply('list_jobs', { entries: arg.entries, notAnswering: [], putBack: [arg.told] });
      },
      { entries: [ENTRY], told },
    );
    await mount(page, 'history');
    await page.getByRole('status').filter({ hasText: told }).waitFor();
    await page.getByText('Mi Tema', { exact: true }).waitFor();
    expect(pageTrouble(harness, problems)).toEqual([]);
  });

  it('lists the sessions with their details and reopens one in the Studio', async () => {
    const { page, problems } = await openHarness(harness);
    await script(
      page,
      (fake, arg) => {
        fake.reply('list_jobs', arg.entries);
        fake.reply('open_job', {
          dir: arg.entries[0]?.dir,
          input: '/music/Mi Tema.mp3',
          profile: 'fast',
          format: 'flac',
          stems: { vocals: '/jobs/Mi Tema-1/stems/vocals.flac', other: '/jobs/Mi Tema-1/stems/other.flac' },
          analysis: null,
          singTrack: null,
        });
        fake.fail('load_waveform', 'no');
        fake.reply('open_in_explorer', null);
      },
      { entries: [ENTRY, OTHER] },
    );
    await mount(page, 'history');
    const items = page.locator('.history-item');
    await expect.poll(() => items.count()).toBe(2);
    expect(await calls(page, 'list_jobs')).toEqual([{ extraDirs: [], limit: HISTORY_PAGE + 1, hidden: [], withStatus: true }]);
    const first = items.nth(0);
    expect(await first.locator('.history-detail').textContent()).toBe(glueSeparators(historyDetail(ENTRY)));
    expect(historyDetail(ENTRY)).toMatch(/ · FLAC · 124/);
    expect(await first.locator('.history-date').textContent()).toMatch(/2026/);
    expect(await first.locator('strong').first().getAttribute('title')).toBe('/music/Mi Tema.mp3');
    const second = items.nth(1);
    expect(await second.locator('.ai-chip').textContent()).toBe('Pedido por Claude');
    expect(await second.locator('.history-date').textContent()).toBe('Fecha desconocida');
    expect(await second.locator('.history-missing').textContent()).toBe('Faltan pistas en disco');
    expect(await second.locator('.history-detail').textContent()).toBe(glueSeparators('Tipo desconocido · WAV'));
    const blocked = second.getByRole('button', { name: /^Abrir «.+» en el estudio$/ });
    expect(await blocked.isDisabled()).toBe(true);
    expect(await blocked.getAttribute('title')).toBe('Faltan pistas en disco');
    // Its delete button says that it opens a dialog.
    expect(await describedText(second.getByRole('button', { name: 'Eliminar Otra' }))).toBe('Abre un diálogo.');
    await second.getByRole('button', { name: /^Mostrar la carpeta de «/ }).click();
    await expect.poll(() => calls(page, 'open_in_explorer')).toEqual([{ path: '/jobs/Otra-2' }]);
    expect(await seriousViolations(page)).toEqual([]);
    expect(pageTrouble(harness, problems)).toEqual([]);

    await first.getByRole('button', { name: /^Abrir «.+» en el estudio$/ }).click();
    await page.getByRole('button', { name: 'Reproducir' }).waitFor();
    expect(await calls(page, 'open_job')).toEqual([{ dir: '/jobs/Mi Tema-1' }]);
    expect(await page.locator('.lane .lane-name').allTextContents()).toEqual(['Voz', 'Instrumental']);
    await page.close();
  });

  it('keeps a hidden session hidden whatever its spelling in a later listing', async () => {
    const page = await openHistory([ENTRY]);
    await page.getByRole('button', { name: 'Eliminar Mi Tema' }).click();
    const dialog = page.getByRole('dialog', { name: 'Eliminar «Mi Tema»' });
    await dialog.waitFor();
    expect(await describedText(dialog)).toMatch(/^Elige qué quieres borrar\. 4 pistas/);
    await dialog.getByRole('button', { name: 'Quitar del historial' }).click();
    await page.getByText('Todavía no hay sesiones. Separa una canción y aparecerá aquí.').waitFor();
    for (const dir of ['/JOBS/mi tema-1', '\\jobs\\Mi Tema-1', '/jobs/Mi Tema-1/']) {
      await script(page, (fake, entry) => fake.reply('list_jobs', [entry, { ...entry, dir: '/jobs/Otra-2', songName: 'Otra' }]), {
        ...ENTRY,
        dir,
      });
      await page.getByRole('button', { name: 'Actualizar' }).click();
      await page.locator('.history-item').filter({ hasText: 'Otra' }).waitFor();
      expect(await page.locator('.history-item').count()).toBe(1);
      await script(page, (fake) => fake.reply('list_jobs', []), null);
      await page.getByRole('button', { name: 'Actualizar' }).click();
      await page.getByText('Todavía no hay sesiones. Separa una canción y aparecerá aquí.').waitFor();
      expect(await page.locator('.history-item').count()).toBe(0);
    }
    await page.close();
  });
});

describe('dates', () => {
  it("are written in the machine's zone of the moment: shown again after the zone changed, in the new one", async () => {
    const winter = { ...ENTRY, dir: '/jobs/Invierno-1', songName: 'Invierno', createdAt: Date.UTC(2026, 11, 1, 23, 30) };
    const summer = { ...ENTRY, dir: '/jobs/Verano-2', songName: 'Verano', createdAt: Date.UTC(2026, 6, 1, 10, 0) };
    const { page } = await openRoot(harness, {}, { prepare: (p) => script(p, (fake, entries) => fake.reply('list_jobs', entries), [winter, summer]) });
    // The zone the machine is in, as the web view learns it.
    const cdp = await page.context().newCDPSession(page);
    const zone = (timezoneId: string) => cdp.send('Emulation.setTimezoneOverride', { timezoneId });
    await zone('Europe/Madrid');
    const shown = async () => {
      await page.getByRole('button', { name: 'Historial' }).click();
      const dates = page.locator('.history-item .history-date');
      await expect.poll(() => dates.count()).toBe(2);
      const texts = await dates.allTextContents();
      await page.getByRole('button', { name: 'Separar' }).click();
      return texts;
    };
    const inZone = (timeZone: string) =>
      page.evaluate(
        ([at, tz]) => at.map((t) => new Intl.DateTimeFormat('es-ES', { dateStyle: 'medium', timeStyle: 'short', timeZone: tz }).format(t)),
        [[winter.createdAt, summer.createdAt], timeZone] as const,
      );
    expect(await shown()).toEqual(await inZone('Europe/Madrid'));
    expect(await inZone('Europe/Madrid')).toEqual(['2 dic 2026, 0:30', '1 jul 2026, 12:00']);
    // A DJ who travels: the machine now in Mexico City.
    await zone('America/Mexico_City');
    expect(await shown()).toEqual(await inZone('America/Mexico_City'));
    expect(await inZone('America/Mexico_City')).toEqual(['1 dic 2026, 17:30', '1 jul 2026, 4:00']);
    await page.close();
  });
});

describe('the list\'s Tab stop', () => {
  it('is the newest session after a reload, unless the keyboard chose a row', async () => {
    const page = await openHistory([ENTRY]);
    const refresh = page.getByRole('button', { name: 'Actualizar' });
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
    const reload = async (entries: unknown[], name: string) => {
      await script(page, (fake, arg) => fake.reply('list_jobs', arg), entries);
      await refresh.click();
      await page.locator('.history-item').filter({ hasText: name }).waitFor();
      await refresh.focus();
      await page.keyboard.press('Tab');
    };
    const newer = { ...ENTRY, dir: '/jobs/Nueva-3', songName: 'Nueva', createdAt: ENTRY.createdAt + 60_000 };
    await reload([newer, ENTRY], 'Nueva');
    expect(await focused()).toBe('Abrir «Nueva» en el estudio');
    await page.keyboard.press('ArrowDown');
    const newest = { ...ENTRY, dir: '/jobs/Otra vez-4', songName: 'Otra vez', createdAt: ENTRY.createdAt + 120_000 };
    await reload([newest, newer, ENTRY], 'Otra vez');
    expect(await focused()).toBe('Abrir «Mi Tema» en el estudio');
    await page.close();
  });
});

describe('delete dialog', () => {
  it.each([
    [300 * 1024, '4 pistas FLAC · menos de 1 MB'],
    [524_288, '4 pistas FLAC · 1 MB'],
    [60_000_000, '4 pistas FLAC · 0,1 GB'],
    ['Sin acceso', '4 pistas FLAC'],
  ])('measures %s bytes as “%s”', async (size, summary) => {
    const page = await openHistory([ENTRY], size);
    await page.getByRole('button', { name: 'Eliminar Mi Tema' }).click();
    const dialog = page.getByRole('dialog', { name: 'Eliminar «Mi Tema»' });
    await expect.poll(() => dialog.locator('.dialog-copy strong').textContent()).toBe(summary);
    // Strict mode opens the dialog twice; every measurement is of this folder.
    const measured = await calls(page, 'job_disk_usage');
    expect(new Set(measured.map((args) => JSON.stringify(args)))).toEqual(
      new Set([JSON.stringify({ dir: '/jobs/Mi Tema-1', extraDirs: [] })]),
    );
    await page.close();
  });

  it('keeps the dialog open on Escape while deleting, then removes the folder', async () => {
    const page = await openHistory([ENTRY, OTHER]);
    const trigger = page.getByRole('button', { name: 'Eliminar Mi Tema' });
    await trigger.click();
    const dialog = page.getByRole('dialog', { name: 'Eliminar «Mi Tema»' });
    await dialog.waitFor();
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.name)).toBe('delete-job-choice');
    await dialog.getByText('Del historial y de la carpeta').click();
    expect(await dialog.locator('.delete-path').textContent()).toBe('/jobs/Mi Tema-1');
    await page.evaluate(() => {
      const fake = (globalThis as unknown as { __fake: { defer(c: string): unknown } }).__fake;
      (globalThis as unknown as { __delete: unknown }).__delete = fake.defer('delete_job');
    });
    await dialog.getByRole('button', { name: 'Eliminar para siempre' }).click();
    const busy = dialog.getByRole('button', { name: 'Eliminando…' });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    // A close that slips through is undone at once.
    await page.waitForTimeout(100);
    expect(await page.evaluate(() => document.querySelector('dialog')?.open)).toBe(true);
    expect(await dialog.isVisible()).toBe(true);
    // A failure is shown in the dialog, which stays usable.
    await page.evaluate(() =>
      (globalThis as unknown as { __delete: { reject(r: unknown): void } }).__delete.reject('La carpeta está en uso.'),
    );
    await dialog.getByRole('alert').filter({ hasText: 'La carpeta está en uso.' }).waitFor();
    expect(await page.locator('.history-item').count()).toBe(2);
    await script(page, (fake) => fake.reply('delete_job', null), null);
    await dialog.getByRole('button', { name: 'Eliminar para siempre' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await calls(page, 'delete_job')).toEqual([
      { dir: '/jobs/Mi Tema-1', extraDirs: [] },
      { dir: '/jobs/Mi Tema-1', extraDirs: [] },
    ]);
    await expect.poll(() => page.locator('.history-item').count()).toBe(1);
    await page.close();
  });

  it("shows another user's session as theirs and offers only to take it off the list", async () => {
    const SHARED = { ...ENTRY, dir: '/compartida/Su Tema-3', songName: 'Su Tema', owner: 'Ana García' };
    const page = await openHistory([SHARED, ENTRY]);
    const items = page.locator('.history-item');
    expect(await items.nth(0).locator('.owner-chip').textContent()).toBe('Guardada por Ana García');
    expect(await items.nth(1).locator('.owner-chip').count()).toBe(0);
    await page.getByRole('button', { name: 'Eliminar Su Tema' }).click();
    const dialog = page.getByRole('dialog', { name: 'Eliminar «Su Tema»' });
    await dialog.waitFor();
    const folder = dialog.getByRole('radio', { name: /Del historial y de la carpeta/ });
    expect(await folder.isDisabled()).toBe(true);
    expect(await dialog.textContent()).toContain('Esta sesión la guardó Ana García: solo esa persona puede borrar su carpeta.');
    // By keyboard the choice stays on the list entry; the button only takes it off the list.
    await page.keyboard.press('ArrowDown');
    expect(await folder.isChecked()).toBe(false);
    expect(await seriousViolations(page)).toEqual([]);
    await dialog.getByRole('button', { name: 'Quitar del historial' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await calls(page, 'delete_job')).toEqual([]);
    await expect.poll(() => items.count()).toBe(1);
    await page.close();
  });

  it('closes on Escape when idle and gives the focus back', async () => {
    const page = await openHistory([ENTRY, OTHER]);
    const trigger = page.getByRole('button', { name: 'Eliminar Otra' });
    await trigger.click();
    const dialog = page.getByRole('dialog', { name: 'Eliminar «Otra»' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await trigger.evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await page.locator('.history-item').count()).toBe(2);
    await page.close();
  });
});

const LIBRARY = 2000;

/** History entries of `count` jobs of a library. */
function library(count: number) {
  return libraryJobs(count).map(({ name, createdAt }) => ({
    ...ENTRY,
    dir: `/jobs/${name}`,
    songName: name,
    input: `/music/${name}.mp3`,
    createdAt,
  }));
}

/** Mounts the History over `entries` with `hidden` kept hidden; the time of its first row. */
async function paintOver(page: Page, entries: unknown[], hidden: string[]): Promise<number> {
  await script(
    page,
    (fake, arg) => {
      globalThis.localStorage.setItem(arg.key, JSON.stringify(arg.hidden));
      fake.history(arg.entries);
    },
    { entries, hidden, key: HISTORY_HIDDEN_KEY },
  );
  return firstPaint(page);
}

describe('pages of sessions', () => {
  /** The focused element's accessible name. */
  const focused = (page: Page) =>
    page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim() ?? null);
  const dirs = (jobs: { dir: string }[]) => jobs.map((job) => job.dir);

  it('shows a page whole and stable, and goes from page to page by the keys, the buttons and the caret', async () => {
    const { page } = await openHarness(harness);
    const jobs = library(HISTORY_PAGE + 12);
    await paintOver(page, jobs, []);
    const refresh = page.getByRole('button', { name: 'Actualizar' });
    await refresh.waitFor();
    const older = page.getByRole('button', { name: 'Mostrar sesiones anteriores' });
    const newer = page.getByRole('button', { name: 'Mostrar sesiones más recientes' });
    // The first page, every row and button of it given to a screen reader.
    expect(await shownDirs(page)).toEqual(dirs(jobs.slice(0, PAGE_ROWS)));
    expect(await page.getByRole('button', { name: /^Abrir «.+» en el estudio$/ }).count()).toBe(PAGE_ROWS);
    expect(await page.getByRole('button', { name: /^Eliminar / }).count()).toBe(PAGE_ROWS);
    expect(await page.locator('[aria-hidden="true"] .history-item, .history-item[aria-hidden]').count()).toBe(0);
    await older.waitFor();
    expect(await newer.count()).toBe(0);
    // Walking the page by the arrows draws none of its rows anew.
    const document1 = await page.locator('.history[role="document"]').elementHandle();
    const rows1 = await page.locator('.history-item').elementHandles();
    await refresh.focus();
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe(`Abrir «${jobs[0]!.songName}» en el estudio`);
    for (let k = 1; k < PAGE_ROWS; k += 1) await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toBe(`Abrir «${jobs[PAGE_ROWS - 1]!.songName}» en el estudio`);
    expect(await Promise.all(rows1.map((row) => row.evaluate((element) => element.isConnected)))).toEqual(rows1.map(() => true));
    // Past its last row, the next page, a document of its own, the focus on its first row.
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focused(page)).toBe(`Abrir «${jobs[PAGE_ROWS]!.songName}» en el estudio`);
    expect(await shownDirs(page)).toEqual(dirs(jobs.slice(PAGE_ROWS, 2 * PAGE_ROWS)));
    expect(await document1?.evaluate((element) => element.isConnected)).toBe(false);
    await newer.waitFor();
    // And back before its first row.
    await page.keyboard.press('ArrowUp');
    await expect.poll(() => focused(page)).toBe(`Abrir «${jobs[PAGE_ROWS - 1]!.songName}» en el estudio`);
    expect(await shownDirs(page)).toEqual(dirs(jobs.slice(0, PAGE_ROWS)));
    // The page's buttons: Enter on the older sessions, Space on the newer ones.
    await older.focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => focused(page)).toBe(`Abrir «${jobs[PAGE_ROWS]!.songName}» en el estudio`);
    await newer.focus();
    await page.keyboard.press(' ');
    await expect.poll(() => focused(page)).toBe(`Abrir «${jobs[PAGE_ROWS - 1]!.songName}» en el estudio`);
    // Down from the older sessions' button, as from the page's last row.
    await older.focus();
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focused(page)).toBe(`Abrir «${jobs[PAGE_ROWS]!.songName}» en el estudio`);
    // The caret put in a row's button (as a screen reader's browse keys put
    // it) gives it the focus, and Enter presses it.
    await page.evaluate((name) => {
      const button = [...document.querySelectorAll('[role="button"]')].find((b) => b.getAttribute('aria-label') === name);
      const text = [...(button?.childNodes ?? [])].find((node) => node.nodeType === Node.TEXT_NODE);
      if (text) document.getSelection()?.collapse(text, 0);
    }, `Mostrar la carpeta de «${jobs[PAGE_ROWS + 3]!.songName}»`);
    await expect.poll(() => focused(page)).toBe(`Mostrar la carpeta de «${jobs[PAGE_ROWS + 3]!.songName}»`);
    await page.keyboard.press('Enter');
    await expect.poll(() => calls(page, 'open_in_explorer')).toEqual([{ path: jobs[PAGE_ROWS + 3]!.dir }]);
    // Straight to the last listed session, and on past it: the older ones come.
    await page.keyboard.press('Control+End');
    await expect.poll(() => focused(page)).toBe(`Eliminar ${jobs[HISTORY_PAGE - 1]!.songName}`);
    expect((await shownDirs(page)).at(-1)).toBe(jobs[HISTORY_PAGE - 1]!.dir);
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focused(page)).toBe(`Eliminar ${jobs[HISTORY_PAGE]!.songName}`);
    expect(await listedDirs(page)).toEqual(dirs(jobs));
    await page.close();
  });
  it('keeps the focus where Tab took it out of the list when the caret is heard of only after the key', async () => {
    const { page } = await openHarness(harness);
    const jobs = library(HISTORY_PAGE + 12);
    await paintOver(page, jobs, []);
    await page.getByRole('button', { name: 'Actualizar' }).focus();
    await page.keyboard.press('Tab');
    // A busy machine tells the page of the caret's moves after the keys
    // that follow: the news is held here and given after the Tab.
    await page.evaluate(() => {
      const host = globalThis as unknown as { __heldCaret: number };
      host.__heldCaret = 0;
      document.addEventListener(
        'selectionchange',
        (event) => {
          if (!event.isTrusted) return;
          event.stopImmediatePropagation();
          host.__heldCaret += 1;
        },
        true,
      );
    });
    for (const key of ['ArrowDown', 'ArrowRight', 'Home']) await page.keyboard.press(key);
    expect(await focused(page)).toBe(`Mostrar la carpeta de «${jobs[1]!.songName}»`);
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('Mostrar sesiones anteriores');
    const held = await page.evaluate(async () => {
      const count = (globalThis as unknown as { __heldCaret: number }).__heldCaret;
      for (let k = 0; k < count; k += 1) document.dispatchEvent(new Event('selectionchange'));
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return count;
    });
    expect(held).toBeGreaterThan(0);
    expect(await focused(page)).toBe('Mostrar sesiones anteriores');
    await page.keyboard.press('Shift+Tab');
    expect(await focused(page)).toBe(`Mostrar la carpeta de «${jobs[1]!.songName}»`);
    await page.close();
  });
});

describe('a library of weeks of jobs', () => {
  const entries = library(LIBRARY);
  const hidden = entries.flatMap((entry, k) => (isHidden(k) ? [hiddenSpelling(entry.dir, k)] : []));
  const visible = entries.filter((_, k) => !isHidden(k)).map((entry) => entry.songName);

  it('paints its first screen within three times the time of 20 jobs', async () => {
    const { page } = await openHarness(harness);
    const small = library(20);
    const times: Record<'few' | 'many', number[]> = { few: [], many: [] };
    for (let round = 0; round < 4; round += 1) {
      times.few.push(await paintOver(page, small, []));
      times.many.push(await paintOver(page, entries, hidden));
    }
    // The first page holds the newest shown sessions, none of the hidden ones.
    expect(await page.locator('.history-item strong').allTextContents()).toEqual(visible.slice(0, PAGE_ROWS));
    const few = Math.min(...times.few);
    const many = Math.min(...times.many);
    console.log(`first paint: 20 jobs ${few.toFixed(1)} ms, ${LIBRARY} jobs ${many.toFixed(1)} ms (${(many / few).toFixed(2)}x)`);
    expect(many).toBeLessThan(3 * few);
    await page.close();
  });

  it('keeps the focus at the end of the list when nothing older comes', async () => {
    const { page } = await openHarness(harness);
    const jobs = library(HISTORY_PAGE + 1);
    await paintOver(page, jobs, []);
    await page.getByRole('button', { name: 'Actualizar' }).waitFor();
    await lastPage(page);
    const more = page.getByRole('button', { name: 'Mostrar sesiones anteriores' });
    await more.waitFor();
    // The older session goes from the disk meanwhile: the button asks, nothing comes, and it goes.
    await script(page, (fake, entries) => fake.history(entries), jobs.slice(0, HISTORY_PAGE));
    await more.focus();
    await page.keyboard.press('Enter');
    await more.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.closest('.history-item')?.querySelector('strong')?.textContent)).toBe(
      jobs[HISTORY_PAGE - 1]?.songName,
    );
    await page.close();
  });

  it.each([
    { sessions: HISTORY_PAGE, older: false },
    { sessions: HISTORY_PAGE + HISTORY_MORE, older: false },
    { sessions: HISTORY_PAGE + HISTORY_MORE + 1, older: true },
  ])('offers older sessions after $sessions shown ones only when there are more', async ({ sessions, older }) => {
    const { page } = await openHarness(harness);
    // One more on disk, hidden.
    const jobs = library(sessions + 1);
    await paintOver(page, jobs, [jobs[5]!.dir]);
    await page.getByRole('button', { name: 'Actualizar' }).waitFor();
    await lastPage(page);
    const more = page.getByRole('button', { name: 'Mostrar sesiones anteriores' });
    if (sessions > HISTORY_PAGE) {
      await more.click();
      await expect.poll(async () => (await listedDirs(page)).length).toBe(HISTORY_PAGE + HISTORY_MORE);
      await lastPage(page);
    }
    await page.getByRole('button', { name: 'Actualizar' }).waitFor();
    expect(await more.count()).toBe(older ? 1 : 0);
    await page.close();
  });

  it('reaches every shown session by keyboard: one Tab stop for the list, the arrows between rows', async () => {
    const { page } = await openHarness(harness);
    await paintOver(page, entries, hidden);
    const focusedRow = () =>
      page.evaluate(() => document.activeElement?.closest('.history-item')?.querySelector('strong')?.textContent ?? null);
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim());
    // From "Actualizar", one Tab into the list, on the first session's main
    // action, and one out of it.
    await page.getByRole('button', { name: 'Actualizar' }).focus();
    await page.keyboard.press('Tab');
    expect(await focusedRow()).toBe(visible[0]);
    expect(await focused()).toBe(`Abrir «${visible[0]}» en el estudio`);
    await page.keyboard.press('ArrowDown');
    expect(await focusedRow()).toBe(visible[1]);
    await page.keyboard.press('ArrowRight');
    expect(await focused()).toBe(`Eliminar ${visible[1]}`);
    await page.keyboard.press('Home');
    expect(await focused()).toBe(`Mostrar la carpeta de «${visible[1]}»`);
    await page.keyboard.press('Tab');
    expect(await focusedRow()).toBe(null);
    await page.keyboard.press('Shift+Tab');
    expect(await focusedRow()).toBe(visible[1]);
    // To the end of what is listed (on its last page), and on: the older
    // sessions come, and the focus goes on to the first of them.
    const more = page.getByRole('button', { name: 'Mostrar sesiones anteriores' });
    const onRow = (n: number) =>
      page.waitForFunction(
        (dir) => document.activeElement?.closest<HTMLElement>('.history-item')?.dataset.dir === dir,
        `/jobs/${visible[n]}`,
        { polling: 'raf' },
      );
    let presses = 0;
    for (;;) {
      await page.keyboard.press('Control+End');
      const listed = await page.evaluate(
        () => (globalThis as unknown as { __controllers: { separation: { getState(): { history: unknown[] } } } }).__controllers.separation.getState().history.length,
      );
      await onRow(listed - 1);
      if ((await more.count()) === 0) break;
      await page.keyboard.press('ArrowDown');
      presses += 2;
      // The first of them holds the focus.
      await onRow(listed);
      expect(await focusedRow()).toBe(visible[listed]);
    }
    // The last one stays the last.
    await page.keyboard.press('ArrowDown');
    expect(await listedDirs(page)).toEqual(visible.map((name) => `/jobs/${name}`));
    expect(await focusedRow()).toBe(visible.at(-1));
    // Asked for page by page, each after the last session it had.
    const loads = Math.floor((visible.length - HISTORY_PAGE) / HISTORY_MORE) + 1;
    expect(presses).toBe(2 * loads);
    const asked = await calls(page, 'list_jobs');
    expect(asked.map((args) => args.limit)).toEqual([HISTORY_PAGE + 1, ...Array<number>(loads).fill(HISTORY_MORE + 1)]);
    expect(asked.slice(1).map((args) => (args.after as { dir: string }).dir)).toEqual(
      Array.from({ length: loads }, (_, k) => `/jobs/${visible[HISTORY_PAGE + k * HISTORY_MORE - 1]}`),
    );
    expect(asked.every((args) => (args.hidden as string[]).length === hidden.length)).toBe(true);
    await page.close();
  });
});
