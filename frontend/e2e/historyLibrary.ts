// SPDX-License-Identifier: MIT
// Weeks of jobs for the History's tests: the sessions of a library, the ones
// hidden among them, and the time the History takes to show its first row.
import type { Page } from 'playwright-core';

export interface LibraryJob {
  /** The folder's name. */
  name: string;
  /** The manifest's time, in milliseconds since 1970. */
  createdAt: number;
}

/** `count` jobs, newest first, two by two with one time. */
export function libraryJobs(count: number): LibraryJob[] {
  return Array.from({ length: count }, (_, k) => ({
    name: `Tema ${String(k).padStart(4, '0')}`,
    createdAt: Date.UTC(2026, 2, 14) - Math.floor(k / 2) * 60_000,
  }));
}

/**
 * Which of the library's jobs (by place, newest first) the user hid: the
 * 150 newest and every 13th after them, 292 of 2,000.
 */
export function isHidden(k: number): boolean {
  return k < 150 || k % 13 === 0;
}

/** A hidden folder as the page may have kept it: as listed, in capitals with a trailing slash, or with backslashes. */
export function hiddenSpelling(dir: string, k: number): string {
  return k % 3 === 1 ? `${dir.toUpperCase()}/` : k % 3 === 2 ? dir.replaceAll('/', '\\') : dir;
}

/** Mounts the History and times, in ms, until its first row has been drawn. */
export function firstPaint(page: Page): Promise<number> {
  return page.evaluate(async () => {
    const host = globalThis as unknown as { __mount: (name: string) => void };
    const start = performance.now();
    host.__mount('history');
    await new Promise<void>((resolve) => {
      if (document.querySelector('.history-item')) return resolve();
      const seen = new MutationObserver(() => {
        if (!document.querySelector('.history-item')) return;
        seen.disconnect();
        resolve();
      });
      seen.observe(document.body, { childList: true, subtree: true });
    });
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  });
}

/** The folders of the sessions the History lists (its controller's), newest first. */
export function listedDirs(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    (globalThis as unknown as { __controllers: { separation: { getState(): { history: { dir: string }[] } } } }).__controllers.separation
      .getState()
      .history.map((entry) => entry.dir),
  );
}

/** The folders of the sessions of the page the History shows. */
export function shownDirs(page: Page): Promise<string[]> {
  return page.locator('.history-item').evaluateAll((rows) => rows.map((row) => (row as HTMLElement).dataset.dir ?? ''));
}

/**
 * Turns the History's pages by "Mostrar sesiones anteriores" up to the one
 * that holds the last listed session (none older is asked for).
 */
export async function lastPage(page: Page): Promise<void> {
  for (;;) {
    const listed = await listedDirs(page);
    const shown = await shownDirs(page);
    if (shown.length > 0 && shown.at(-1) === listed.at(-1)) return;
    await page.getByRole('button', { name: 'Mostrar sesiones anteriores' }).click();
    await page.waitForFunction((first) => document.querySelector<HTMLElement>('.history-item')?.dataset.dir !== first, shown[0]);
  }
}
