// SPDX-License-Identifier: MIT
// The screen page (built apart over a fake shell, never shipped) served under
// the production policy, and the checks every screen test shares.
import { join } from 'node:path';
import { AxeBuilder } from '@axe-core/playwright';
import type { Locator, Page } from 'playwright-core';
import { expect } from 'vitest';
import { launchBrowser, openPage, type Browser, type PageProblems } from './browser';
import { servePage, type PageServer } from './server';

// The suite that runs beside another builds its own copy elsewhere.
export const HARNESS = process.env.TRAKO_HARNESS_DIR ?? join(import.meta.dirname, '..', 'dist-harness');

export interface Harness {
  browser: Browser;
  server: PageServer;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const server = await servePage(HARNESS);
  const browser = await launchBrowser();
  // A stem request that no route of its page answers is refused, never sent
  // to the server: a page still open reports it as a failed request.
  await browser.context.route('**/jobs/**', (route) => route.abort());
  return {
    browser,
    server,
    close: async () => {
      await browser.close();
      await server.close();
    },
  };
}

export interface ScreenPage {
  page: Page;
  problems: PageProblems;
}

/**
 * Opens the page; `clock` installs Playwright's clock first, at that time, and
 * `init` runs in the page before its scripts.
 */
export async function openHarness(
  harness: Pick<Harness, 'browser' | 'server'>,
  clock?: Date,
  init?: Parameters<Page['addInitScript']>[0],
): Promise<ScreenPage> {
  const { page, problems } = await openPage(harness.browser.context);
  // The pages of one browser share the origin's storage: each test starts clean.
  await page.addInitScript(() => globalThis.localStorage.clear());
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install({ time: clock });
  await page.goto(`${harness.server.origin}/harness/index.html`);
  await page.locator('body[data-harness=ready]').waitFor({ state: 'attached' });
  return { page, problems };
}

/**
 * Runs a function of the test in the page with the fake shell and a JSON
 * argument, the way `page.evaluate` runs any function: from its source.
 */
export function script<A>(page: Page, run: (fake: FakeShellHandle, arg: A) => void, arg: A): Promise<void> {
  return page.evaluate(`(${run.toString()})(globalThis.__fake, ${JSON.stringify(arg)})`);
}

/** What the tests use of the fake shell inside the page. */
export interface FakeShellHandle {
  reply(command: string, value: unknown): FakeShellHandle;
  fail(command: string, text: string): FakeShellHandle;
  /** `list_jobs` answers pages of `entries` as the native side does. */
  history(entries: unknown[]): FakeShellHandle;
  next(command: string, value: unknown): FakeShellHandle;
  emit(event: string, payload: unknown): void;
  drag(type: 'enter' | 'over' | 'drop' | 'leave', paths?: string[], refused?: string): void;
  answerDialog(answer: unknown): FakeShellHandle;
  calls: { command: string; args: Record<string, unknown> }[];
}

export function mount(page: Page, name: string, options: Record<string, unknown> = {}): Promise<void> {
  return page.evaluate(
    ([screen, opts]) => (globalThis as unknown as { __mount: (n: string, o: unknown) => void }).__mount(screen, opts),
    [name, options] as const,
  );
}

/**
 * A `separation-progress` event as the shell sends it: job-1 separating at
 * 0 %, with nothing else, unless `payload` says otherwise.
 */
export function emitProgress(page: Page, payload: Record<string, unknown>): Promise<void> {
  return script(
    page,
    (fake, extra) =>
      fake.emit('separation-progress', {
        stage: 'separate',
        pct: 0,
        message: null,
        error: null,
        stems: null,
        manifest: null,
        raw: null,
        jobId: 'job-1',
        ...extra,
      }),
    payload,
  );
}

/** Picks the one song the file dialog answers with and starts its separation. */
export async function startChosenSong(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Subir canción' }).click();
  const start = page.getByRole('button', { name: /^Separar \d pistas$/ });
  await expect.poll(() => start.isEnabled()).toBe(true);
  await start.click();
}

/** Drops `songs` on the window and starts them as one queue, in /jobs/q. */
export async function startQueue(page: Page, songs: string[]): Promise<void> {
  await script(page, (fake) => fake.reply('start_separation', '/jobs/q'), null);
  await script(page, (fake, paths) => fake.drag('drop', paths), songs);
  const start = page.getByRole('button', { name: `Separar ${songs.length} canciones` });
  await expect.poll(() => start.isEnabled()).toBe(true);
  await start.click();
}

export async function calls(page: Page, command: string): Promise<Record<string, unknown>[]> {
  return page.evaluate(
    (name) =>
      (globalThis as unknown as { __fake: FakeShellHandle }).__fake.calls
        .filter((call) => call.command === name)
        .map((call) => call.args),
    command,
  );
}

/**
 * Console errors, refused resources and missing files, without the two the
 * page always causes in a browser: the shell's own policy directive, which a
 * browser warns about, and the favicon a browser asks for.
 */
export function pageTrouble(harness: Pick<Harness, 'server'>, problems: PageProblems): string[] {
  const misses = harness.server.misses.filter((path) => path !== '/favicon.ico');
  const console = problems.console.filter(
    (text) => !/directive 'asset-src'/.test(text) && !(misses.length === 0 && /^Failed to load resource: .*404/.test(text)),
  );
  return [...console, ...problems.violations, ...problems.failed, ...misses];
}

/** What a screen reader reads as the element's description: the texts its aria-describedby names, spaces folded. */
export async function describedText(element: Locator): Promise<string> {
  return element.evaluate((node) =>
    (node.getAttribute('aria-describedby') ?? '')
      .split(/\s+/)
      .filter((id) => id !== '')
      .map((id) => document.getElementById(id)?.textContent ?? '')
      .join(' ')
      .replace(/\s+/g, ' ')
      .trim(),
  );
}

/** Serious and critical findings of axe on the page as it stands. */
export async function seriousViolations(page: Page): Promise<string[]> {
  return axeViolations(page, ['serious', 'critical']);
}

/**
 * Axe on the page as it stands. The pages have no frames, so axe runs in the
 * page itself rather than joining frames' results in a blank page of its own
 * (the same findings, for half the work).
 */
function axe(page: Page): AxeBuilder {
  return new AxeBuilder({ page }).setLegacyMode(true);
}

type AxeResults = Awaited<ReturnType<AxeBuilder['analyze']>>;

function violationLines(results: AxeResults, impacts?: readonly string[]): string[] {
  return results.violations
    .filter((violation) => !impacts || impacts.includes(violation.impact ?? ''))
    .map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
}

/** Axe's findings of the impacts given (of any impact without them) on the page as it stands. */
export async function axeViolations(page: Page, impacts?: readonly string[]): Promise<string[]> {
  return violationLines(await axe(page).analyze(), impacts);
}

export interface UndecidedContrast {
  /** Axe's selector of the text's element. */
  target: string;
  /** Axe's reason, such as `pseudoContent` or `bgGradient`. */
  reason: string;
}

function undecidedLines(results: AxeResults): UndecidedContrast[] {
  return results.incomplete
    .filter((rule) => rule.id === 'color-contrast')
    .flatMap((rule) =>
      rule.nodes.map((node) => ({
        target: node.target.join(' '),
        reason: node.any.map((check) => (check.data as { messageKey?: string } | null)?.messageKey ?? check.id).join(', '),
      })),
    );
}

/**
 * Axe's findings of the impacts given (of any impact without them), and the
 * texts whose colour contrast axe files as "incomplete": contrast that no
 * check covers. Axe knows no top layer: it stacks a modal's texts on what lies
 * beneath (the page, or the modal that opened it) and gives up wherever the
 * lines of one text lie over different things. A modal's panel is opaque, so
 * for the contrast everything but the topmost modal is hidden from axe while
 * it looks, in a run of its own; with no modal open, one run tells both.
 */
export async function axeFindings(page: Page, impacts?: readonly string[]): Promise<{ violations: string[]; undecided: UndecidedContrast[] }> {
  const results = await axe(page).analyze();
  const violations = violationLines(results, impacts);
  // Undone whatever fails, the setup itself included, and only as far as the
  // setup went.
  try {
    const hidden = await page.evaluate(() => {
      const modals = [...document.querySelectorAll('dialog')].filter((dialog) => dialog.matches(':modal'));
      const top = modals.find((dialog) => {
        const box = dialog.getBoundingClientRect();
        return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest('dialog') === dialog;
      });
      if (!top) return false;
      top.dataset.axeTop = '';
      const sheet = new CSSStyleSheet();
      sheet.replaceSync('body, dialog:modal { visibility: hidden; } dialog:modal[data-axe-top] { visibility: visible; }');
      (globalThis as unknown as { __axeSheet?: CSSStyleSheet }).__axeSheet = sheet;
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      return true;
    });
    return { violations, undecided: undecidedLines(hidden ? await axe(page).withRules(['color-contrast']).analyze() : results) };
  } finally {
    await page.evaluate(() => {
      const host = globalThis as unknown as { __axeSheet?: CSSStyleSheet };
      const sheet = host.__axeSheet;
      delete host.__axeSheet;
      if (sheet) document.adoptedStyleSheets = document.adoptedStyleSheets.filter((adopted) => adopted !== sheet);
      const top = document.querySelector<HTMLElement>('dialog[data-axe-top]');
      if (top) delete top.dataset.axeTop;
    });
  }
}
