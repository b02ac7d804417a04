// SPDX-License-Identifier: MIT
// The built page as the shell serves it: files, policy, fonts, breakpoints and
// motion, checked in Chromium against computed styles.
import { readdirSync, readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, openPage, type Browser } from './browser';
import { servePage, type PageServer } from './server';

const DIST = join(import.meta.dirname, '..', 'dist');
const SHOTS = join(import.meta.dirname, '..', 'test-results');
const assets = readdirSync(join(DIST, 'assets'));
const html = readFileSync(join(DIST, 'index.html'), 'utf8');
const cssFiles = assets.filter((name) => name.endsWith('.css'));
const css = cssFiles.map((name) => readFileSync(join(DIST, 'assets', name), 'utf8')).join('\n');

let browser: Browser;
let server: PageServer;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await servePage(DIST);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function load(width: number, reducedMotion: 'reduce' | 'no-preference' = 'no-preference') {
  const { page, problems } = await openPage(browser.context);
  await page.setViewportSize({ width, height: 820 });
  await page.emulateMedia({ reducedMotion });
  await page.goto(`${server.origin}/`);
  await page.locator('nav.rail').waitFor();
  return { page, problems };
}

function computed(page: Page, selector: string, property: string): Promise<string> {
  return page.$eval(
    selector,
    (element, name) => getComputedStyle(element).getPropertyValue(name),
    property,
  );
}

/** Adds markup the later screens will render, to test the stylesheet on it. */
async function inject(page: Page, markup: string): Promise<void> {
  await page.evaluate((text) => {
    const holder = document.createElement('div');
    holder.id = 'injected';
    holder.innerHTML = text;
    document.body.append(holder);
  }, markup);
}

describe('the built files', () => {
  it('has no inline script in index.html, only module scripts by path', () => {
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [, attributes, body] of scripts) {
      expect(attributes).toMatch(/\bsrc="\/assets\/[^"]+\.js"/);
      expect(body?.trim()).toBe('');
    }
    expect(html).not.toMatch(/\son[a-z]+=/i);
    expect(html).toContain('<html lang="es">');
    expect(html).toContain('<title>TRAKO KOVI DJ</title>');
  });

  it('has one stylesheet without data: URLs', () => {
    expect(cssFiles).toHaveLength(1);
    expect(html).toContain(`href="/assets/${cssFiles[0]}"`);
    expect(css).not.toMatch(/url\(\s*["']?data:/i);
  });

  it('refers to every font as a file of its own that is in the bundle', () => {
    const urls = [...css.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)].map((m) => m[1] ?? '');
    const fonts = urls.filter((url) => /\.woff2?$/.test(url));
    // Archivo: 3 subsets in woff2; JetBrains Mono: 2 weights × 6 subsets × (woff2 + woff).
    expect(fonts).toHaveLength(3 + 24);
    for (const url of fonts) {
      expect(url).toMatch(/^\/assets\//);
      expect(assets).toContain(url.replace('/assets/', ''));
    }
    expect(css).toContain('font-family:Archivo Variable');
    expect(css).toMatch(/font-display:\s*swap/);
  });

  it('keeps the images as files too', () => {
    expect(assets.filter((name) => name.endsWith('.svg'))).toHaveLength(2);
  });
});

describe('the page under the production policy', () => {
  it('loads with no error, no refused resource and its fonts from files', async () => {
    const { page, problems } = await load(1200);
    // Mono text makes the browser fetch the mono face; faces load only for text that needs them.
    await page.evaluate(() => {
      const code = document.createElement('span');
      code.className = 'mono';
      code.textContent = '128 BPM · 8A';
      document.body.append(code);
    });
    await page.waitForFunction(() => document.fonts.check('16px "JetBrains Mono"') && document.fonts.check('16px "Archivo Variable"'));
    const fonts = await page.evaluate(() => ({
      archivo: document.fonts.check('16px "Archivo Variable"'),
      mono: document.fonts.check('16px "JetBrains Mono"'),
      loaded: [...document.fonts].filter((face) => face.status === 'loaded').map((face) => face.family),
    }));
    expect(fonts.archivo).toBe(true);
    expect(fonts.mono).toBe(true);
    expect(fonts.loaded.some((family) => family.includes('Archivo'))).toBe(true);
    expect(server.requests.some((path) => /archivo-latin-wght-normal-[^/]+\.woff2$/.test(path))).toBe(true);
    expect(server.requests.some((path) => /jetbrains-mono-latin-400-normal-[^/]+\.woff2$/.test(path))).toBe(true);
    expect(await computed(page, 'body', 'font-family')).toContain('Archivo Variable');
    expect(problems.violations).toEqual([]);
    expect(problems.failed).toEqual([]);
    // The browser asks for a favicon the page does not have (the web view does not).
    expect(server.misses.filter((path) => path !== '/favicon.ico')).toEqual([]);
    const notFound = /^Failed to load resource: .*404/;
    // `asset-src` is the shell's own directive: a browser ignores it with a warning.
    const foreignDirective = /directive 'asset-src'/;
    expect(problems.console.filter((text) => !notFound.test(text) && !foreignDirective.test(text))).toEqual([]);
    await page.screenshot({ path: join(SHOTS, 'page-1200.png') });
    await page.close();
  });

  it('refuses an injected inline script, so the policy is in force', async () => {
    const { page, problems } = await load(1200);
    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'globalThis.__injected = true;';
      document.body.append(script);
    });
    await expect.poll(() => problems.violations.length).toBeGreaterThan(0);
    expect(await page.evaluate(() => (globalThis as { __injected?: boolean }).__injected)).toBeUndefined();
    expect(problems.violations[0]).toMatch(/^script-src/);
    await page.close();
  });

  it('blocks a request to any host but its own', async () => {
    const { page, problems } = await load(1200);
    const outcome = await page.evaluate(() =>
      fetch('http://127.0.0.2:9/x').then(
        () => 'sent',
        () => 'refused',
      ),
    );
    expect(outcome).toBe('refused');
    await expect.poll(() => problems.violations.some((v) => v.startsWith('connect-src'))).toBe(true);
    await page.close();
  });
});

const SETTINGS = `
  <dialog class="kovi-dialog settings-dialog" id="settings">
    <nav class="settings-nav"><h2 class="settings-nav-heading">Ajustes</h2><button class="on">Cuenta</button>
      <button>Usar con IA</button><p class="settings-sign">TRAKO KOVI DJ</p></nav>
    <div class="settings-body"><h2>Cuenta</h2></div>
  </dialog>
  <div class="history-item panel"><div class="history-info">Mi tema</div></div>`;

describe('breakpoints', () => {
  it.each([
    // width, rail, top-bar side padding, settings grid columns, settings nav direction
    [1200, '84px', '22px', '230px', 'column'],
    [900, '84px', '22px', 'none', 'row'],
    [700, '60px', '16px', 'none', 'row'],
  ])('at %i px the rail is %s wide', async (width, rail, topbarPadding, navColumn, navDirection) => {
    const { page } = await load(width);
    expect(await computed(page, '.rail', 'width')).toBe(rail);
    expect(await computed(page, '.topbar', 'padding-left')).toBe(topbarPadding);
    await inject(page, SETTINGS);
    await page.evaluate(() => (document.getElementById('settings') as HTMLDialogElement).showModal());
    const columns = await computed(page, '#settings', 'grid-template-columns');
    if (navColumn === 'none') expect(columns).not.toMatch(/^230px /);
    else expect(columns).toMatch(/^230px /);
    expect(await computed(page, '.settings-nav', 'flex-direction')).toBe(navDirection);
    expect(await computed(page, '.settings-sign', 'display')).toBe(navDirection === 'row' ? 'none' : 'block');
    expect(await computed(page, '.history-item', 'padding-left')).toBe(width <= 720 ? '14px' : '20px');
    await page.evaluate(() => (document.getElementById('settings') as HTMLDialogElement).close());
    await page.screenshot({ path: join(SHOTS, `page-${width}.png`) });
    await page.close();
  });
});

const MOTION = `
  <div class="update-progress"><div class="progress-track" style="width: 400px"><div class="indeterminate"></div></div></div>
  <span class="queue-pill"><span class="queue-pill-dot"></span>Separando 1 de 3 · 40 %</span>
  <span class="pulse alive"></span><div class="auth-spinner"></div>
  <div class="progress-track"><div class="progress-fill" style="width: 30%"></div></div>
  <button class="toggle on" role="switch" aria-checked="true"></button>`;

describe('motion', () => {
  it('slides the indeterminate bar and pulses the live dots by default', async () => {
    const { page } = await load(1200);
    await inject(page, MOTION);
    expect(await computed(page, '.indeterminate', 'animation-name')).toBe('update-slide');
    expect(await computed(page, '.indeterminate', 'animation-duration')).toBe('1.3s');
    // 40 % of the 398px inside of a 400px track with 1px borders, to layout precision.
    expect(Number.parseFloat(await computed(page, '.indeterminate', 'width'))).toBeCloseTo(159.2, 1);
    expect(await computed(page, '.queue-pill-dot', 'animation-name')).toBe('queue-pulse');
    expect(await computed(page, '.pulse.alive', 'animation-name')).toBe('pulse');
    expect(await computed(page, '.auth-spinner', 'animation-name')).toBe('spin');
    expect(await computed(page, '.progress-fill', 'transition-duration')).toBe('0.4s');
    await page.close();
  });

  it('holds everything still with reduced motion, the indeterminate bar full width', async () => {
    const { page } = await load(1200, 'reduce');
    await inject(page, MOTION);
    expect(await computed(page, '.indeterminate', 'animation-name')).toBe('none');
    expect(await computed(page, '.indeterminate', 'width')).toBe('398px');
    expect(await computed(page, '.indeterminate', 'transform')).toBe('none');
    expect(await computed(page, '.queue-pill-dot', 'animation-name')).toBe('none');
    expect(await computed(page, '.pulse.alive', 'animation-name')).toBe('none');
    expect(await computed(page, '.auth-spinner', 'animation-name')).toBe('none');
    expect(await computed(page, '.progress-fill', 'transition-duration')).toBe('0s');
    expect(await page.$eval('.toggle', (e) => getComputedStyle(e, '::after').transitionDuration)).toBe('0s');
    await page.close();
  });
});

describe('component looks', () => {
  it('lights every drop zone while files are dragged over the window', async () => {
    const { page } = await load(1200);
    await page.evaluate(() => document.querySelector('.app-shell')?.classList.add('dragging'));
    await inject(page, '<div class="app-shell dragging"><button class="upload">Sube una canción</button></div>');
    expect(await computed(page, '#injected .upload', 'border-top-color')).toBe('rgb(255, 178, 36)');
    expect(await computed(page, '#injected .upload', 'background-color')).toBe('rgb(36, 29, 12)');
    await page.close();
  });

  it('keeps a disabled start button at full opacity in grey and fades other disabled buttons', async () => {
    const { page } = await load(1200);
    await inject(page, '<button class="cta" disabled>Separar</button><button class="button" disabled>Otro</button>');
    expect(await computed(page, '.cta', 'opacity')).toBe('1');
    expect(await computed(page, '.cta', 'background-color')).toBe('rgb(42, 46, 55)');
    expect(await computed(page, '#injected .button', 'opacity')).toBe('0.4');
    await page.close();
  });

  it('uses the dark scheme, the page background and the rail colours', async () => {
    const { page } = await load(1200);
    expect(await computed(page, ':root', 'color-scheme')).toBe('dark');
    expect(await computed(page, 'body', 'background-color')).toBe('rgb(13, 14, 17)');
    expect(await computed(page, 'body', 'min-width')).toBe('320px');
    expect(await computed(page, '.rail', 'background-color')).toBe('rgb(10, 11, 13)');
    expect(await computed(page, '.rail-button.selected', 'color')).toBe('rgb(255, 178, 36)');
    expect(await computed(page, '.wordmark', 'font-weight')).toBe('800');
    await page.close();
  });
});
