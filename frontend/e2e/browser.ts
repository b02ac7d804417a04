// SPDX-License-Identifier: MIT
// Debian's Chromium, headless, with a fresh profile that is removed afterwards.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type BrowserContext, type Page, type Request } from 'playwright-core';

export const CHROMIUM = process.env.TRAKO_CHROMIUM ?? '/usr/bin/chromium';

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
  const profile = await mkdtemp(join(tmpdir(), 'trako-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width: 1200, height: 820 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export interface PageProblems {
  console: string[];
  violations: string[];
  failed: string[];
}

/**
 * A media element's request that the browser itself ends after the server
 * answered: a paused element that has what it needs is let go of its
 * connection (Chromium does so about 15 s after it went idle) and asks again
 * when it plays. Any other ending of a request, a media one before its
 * answer or after an error status included, is a failure.
 */
function letGo(request: Request, answered: WeakSet<Request>): boolean {
  return request.resourceType() === 'media' && answered.has(request) && request.failure()?.errorText === 'net::ERR_ABORTED';
}

/** A new page that records console errors, policy violations and failed requests. */
export async function openPage(context: BrowserContext): Promise<{ page: Page; problems: PageProblems }> {
  const page = await context.newPage();
  const problems: PageProblems = { console: [], violations: [], failed: [] };
  page.on('console', (message) => {
    if (message.type() === 'error') problems.console.push(message.text());
  });
  page.on('pageerror', (error) => problems.console.push(error.message));
  const answered = new WeakSet<Request>();
  page.on('response', (response) => {
    if (response.status() < 400) answered.add(response.request());
  });
  page.on('requestfailed', (request) => {
    if (!letGo(request, answered)) problems.failed.push(`${request.url()} (${request.resourceType()}: ${request.failure()?.errorText ?? '?'})`);
  });
  await page.exposeFunction('__reportViolation', (text: string) => problems.violations.push(text));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      const report = (globalThis as unknown as { __reportViolation: (text: string) => void }).__reportViolation;
      report(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return { page, problems };
}
