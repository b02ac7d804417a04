// SPDX-License-Identifier: MIT
// The whole road by keyboard from the root, at the window's usual size, its
// minimum size and a narrow 700 px: where a control goes away under the
// keyboard (a screen replaced, a row removed, a notice or a dialog closed),
// the focus lands on what continues the task, visible and with its ring, and
// the next Tab goes on from there instead of starting over at the page's top.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { calls, emitProgress, script, startHarness, type Harness } from './harness';
import { WINDOW_SIZES } from './layout';
import { NOT_INSTALLED, openRoot, openSession, type RootSetup } from './rootPage';

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

const SHOTS = join(import.meta.dirname, '..', 'test-results', 'keyboard');

/** What holds the focus, as a keyboard user meets it. */
interface Focus {
  /** The accessible name as the tests spell it: the label, else the text. */
  name: string;
  tag: string;
  /** Shown, whole in the window, and drawn with the focus ring. */
  seen: boolean;
  ring: boolean;
  /** The controls the next Tab and Shift+Tab should reach, by the page's order ('' past either end). */
  next: string;
  previous: string;
}

function focusNow(page: Page): Promise<Focus> {
  return page.evaluate(() => {
    const nameOf = (element: Element | null) =>
      (element?.getAttribute('aria-label') ?? element?.textContent ?? '').trim().replace(/\s+/g, ' ');
    const tabbable = (element: Element): element is HTMLElement => {
      if (!(element instanceof HTMLElement) || element.tabIndex < 0 || element.matches(':disabled')) return false;
      if (element.getClientRects().length === 0 || element.closest('[inert]')) return false;
      // Of a closed <details>, Tab reaches only the summary.
      if (element.closest('details:not([open]) > :not(summary)')) return false;
      // Of a group of native radio buttons only the checked one takes a Tab stop.
      if (element instanceof HTMLInputElement && element.type === 'radio' && !element.checked) {
        const group = document.querySelectorAll(`input[type="radio"][name="${element.name}"]`);
        return ![...group].some((radio) => (radio as HTMLInputElement).checked);
      }
      return true;
    };
    const active = document.activeElement;
    const all = [...document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')].filter(tabbable);
    const following = (element: Element) => !!active && (active.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0 && !active.contains(element);
    const preceding = (element: Element) => !!active && (active.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_PRECEDING) !== 0 && !element.contains(active);
    const next = nameOf(all.find(following) ?? null);
    const previous = nameOf(all.filter(preceding).pop() ?? null);
    if (!active || active === document.body) return { name: '', tag: 'body', seen: false, ring: false, next, previous };
    const box = active.getBoundingClientRect();
    const style = getComputedStyle(active);
    // Within a pixel: the page scrolls by whole pixels, its boxes do not lie on them.
    const whole = box.width > 0 && box.height > 0 && box.top >= -1 && box.left >= -1 && box.bottom <= innerHeight + 1 && box.right <= innerWidth + 1;
    return {
      name: nameOf(active),
      tag: active.tagName.toLowerCase(),
      seen: whole && active.checkVisibility({ visibilityProperty: true, opacityProperty: true }),
      ring: active.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
      next,
      previous,
    };
  });
}

/**
 * The visible texts around the focused element that its focus ring draws
 * over: the ring is the element's box grown by the outline's offset and width.
 */
function textsUnderRing(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const active = document.activeElement;
    if (!(active instanceof HTMLElement) || active === document.body) return [];
    const style = getComputedStyle(active);
    if (style.outlineStyle === 'none') return [];
    const grow = (parseFloat(style.outlineOffset) || 0) + (parseFloat(style.outlineWidth) || 0);
    const box = active.getBoundingClientRect();
    // Within half a pixel: boxes do not lie on whole pixels.
    const meets = (r: DOMRect) =>
      r.right > box.left - grow + 0.5 && r.left < box.right + grow - 0.5 && r.bottom > box.top - grow + 0.5 && r.top < box.bottom + grow - 0.5;
    const covered: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent?.trim() ?? '';
      const parent = node.parentElement;
      // Decoration (the watermarks) and text for screen readers only are no text a ring can hide.
      if (text === '' || !parent || active.contains(node) || parent.closest('.sr-only, [aria-hidden="true"]')) continue;
      if (!parent.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      if ([...range.getClientRects()].some((r) => r.width > 0 && r.height > 0 && meets(r))) covered.push(text);
    }
    return covered;
  });
}

/** Presses Tab (or Shift+Tab) until the control named `name` has the focus. */
async function tabTo(page: Page, name: string | RegExp, back = false): Promise<void> {
  for (let i = 0; i < 80; i += 1) {
    const now = (await focusNow(page)).name;
    if (typeof name === 'string' ? now === name : name.test(now)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`no control named ${String(name)} on the Tab road`);
}

/**
 * Tabs into the History's list, which is one Tab stop, then moves with the
 * arrows to the control named `name`.
 */
async function listTo(page: Page, name: string | RegExp): Promise<void> {
  const matches = (text: string) => (typeof name === 'string' ? text === name : name.test(text));
  const inList = () => page.evaluate(() => document.activeElement?.closest('.history-list') != null);
  for (let i = 0; i < 80 && !(await inList()); i += 1) await page.keyboard.press('Tab');
  await page.keyboard.press('Control+Home');
  for (let row = 0; row < 20; row += 1) {
    for (let cell = 0; cell < 6; cell += 1) {
      if (matches((await focusNow(page)).name)) return;
      await page.keyboard.press('ArrowRight');
    }
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
  }
  throw new Error(`no control named ${name} in the list`);
}

/**
 * The focus after the step holds on what continues, and the next Tab goes on
 * from it; from the page's last control, which a Tab leaves the page from,
 * Shift+Tab goes back from it instead.
 */
async function expectFocus(page: Page, name: string | RegExp, shot: string): Promise<void> {
  const matches = (text: string) => (typeof name === 'string' ? text === name : name.test(text));
  await expect.poll(async () => (await focusNow(page)).name).toSatisfy(matches);
  const focus = await focusNow(page);
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${shot}.png`) });
  expect(focus).toMatchObject({ seen: true, ring: true });
  expect(matches(focus.name)).toBe(true);
  expect(await textsUnderRing(page)).toEqual([]);
  await page.keyboard.press(focus.next === '' ? 'Shift+Tab' : 'Tab');
  expect((await focusNow(page)).name).toBe(focus.next === '' ? focus.previous : focus.next);
}

const SONG = '/música/Sesión de verano/Noche de estrellas.mp3';
const SONGS = ['/música/uno.mp3', '/música/dos.mp3', '/música/tres.mp3'];

const ENTRY = {
  dir: '/jobs/Noche-1',
  songName: 'Noche de estrellas',
  input: SONG,
  requestedBy: null,
  profile: 'fast',
  format: 'flac',
  analysis: null,
  createdAt: Date.UTC(2026, 2, 14, 17, 5),
  available: true,
  stemCount: 4,
};
const OTHER = { ...ENTRY, dir: '/jobs/Ritmo-2', songName: 'Ritmo', input: '/música/Ritmo.wav' };

const SESSION = {
  dir: '/jobs/Noche-1',
  input: SONG,
  profile: 'fast',
  format: 'flac',
  stems: Object.fromEntries(['vocals', 'drums', 'bass', 'other'].map((id) => [id, `/jobs/Noche-1/stems/${id}.flac`])),
  seconds: 1,
};

/** One song chosen by keyboard through the file dialog. */
async function chooseSong(page: Page): Promise<void> {
  await script(page, (fake, song) => fake.answerDialog(song).reply('start_separation', '/jobs/Noche-1'), SONG);
  await tabTo(page, 'Subir canción');
  await page.keyboard.press('Enter');
  await page.getByText('Noche de estrellas.mp3', { exact: true }).waitFor();
}

async function dropSongs(page: Page, songs: string[]): Promise<void> {
  await script(page, (fake, paths) => fake.reply('start_separation', '/jobs/q').drag('drop', paths), songs);
  await page.getByRole('heading', { name: `${songs.length} canciones seleccionadas` }).waitFor();
}

async function startOne(page: Page): Promise<void> {
  await chooseSong(page);
  await tabTo(page, 'Separar 4 pistas');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Noche de estrellas.mp3' }).waitFor();
}

async function startQueue(page: Page): Promise<void> {
  await dropSongs(page, SONGS);
  await tabTo(page, 'Separar 3 canciones');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'uno.mp3', exact: true }).waitFor();
}

async function openHistory(page: Page, entries: unknown[]): Promise<void> {
  await script(page, (fake, list) => fake.reply('list_jobs', list), entries);
  await tabTo(page, 'Historial');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Historial' }).waitFor();
}

/** The next call of `command` waits until `settle` answers it. */
async function holdCall(page: Page, command: string): Promise<void> {
  await page.evaluate((name) => {
    const fake = (globalThis as unknown as { __fake: { defer(c: string): unknown } }).__fake;
    (globalThis as unknown as { __held: unknown }).__held = fake.defer(name);
  }, command);
}

async function settle(page: Page, value: unknown = null): Promise<void> {
  await page.evaluate((answer) => (globalThis as unknown as { __held: { resolve(v: unknown): void } }).__held.resolve(answer), value);
}

/** While its work runs, the pressed control is unavailable and keeps the focus, drawn with its ring. */
async function expectKeptWhileBusy(page: Page, name: string): Promise<void> {
  const button = page.getByRole('button', { name, exact: true });
  await expect.poll(() => button.getAttribute('aria-disabled')).toBe('true');
  const waiting = await focusNow(page);
  expect({ name: waiting.name, seen: waiting.seen, ring: waiting.ring }).toEqual({ name, seen: true, ring: true });
}

const ENGINE_ZIP = 'engine-cpu-2026.11.zip';

async function engineProgress(page: Page, file: string, state: string, error?: string): Promise<void> {
  await script(page, (fake, payload) => fake.emit('engine-progress', payload), {
    file,
    state,
    received: 512 * 2 ** 20,
    total: 2 * 2 ** 30,
    ...(error ? { error } : {}),
  });
}

/** The set-up screen with its download paused. */
async function pausedSetup(page: Page): Promise<void> {
  await page.getByRole('heading', { name: 'Preparando TRAKO' }).waitFor();
  await engineProgress(page, ENGINE_ZIP, 'paused');
  await page.getByRole('button', { name: 'Reanudar' }).waitFor();
}

const AI = { requester: 'Claude', input: '/música/pedidos/Pedido.mp3', profile: 'fast', format: 'wav', outputDir: '/jobs/ai/1' };

interface Case {
  name: string;
  run: (page: Page, shot: (step: string) => string) => Promise<void>;
  /** How the root opens, when not as an installed app. */
  setup?: RootSetup;
}

const CASES: Case[] = [
  {
    name: '"Subir canción" once a song is chosen',
    run: async (page, shot) => {
      await chooseSong(page);
      await expectFocus(page, 'Cambiar archivo', shot('chosen'));
    },
  },
  {
    name: '"Separar 4 pistas"',
    run: async (page, shot) => {
      await chooseSong(page);
      await tabTo(page, 'Separar 4 pistas');
      await page.keyboard.press('Enter');
      await expectFocus(page, 'Noche de estrellas.mp3', shot('processing'));
    },
  },
  {
    name: '"Separar 3 canciones"',
    run: async (page, shot) => {
      await dropSongs(page, SONGS);
      await tabTo(page, 'Separar 3 canciones');
      await page.keyboard.press('Enter');
      await expectFocus(page, 'uno.mp3', shot('queue-processing'));
    },
  },
  {
    name: '"Cancelar" on the processing screen, before and after the cancel is confirmed',
    run: async (page, shot) => {
      await startOne(page);
      await page.evaluate(() => {
        const fake = (globalThis as unknown as { __fake: { defer(c: string): unknown } }).__fake;
        (globalThis as unknown as { __cancel: unknown }).__cancel = fake.defer('cancel_separation');
      });
      await tabTo(page, 'Cancelar');
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Deteniendo…' }).waitFor();
      expect(await page.getByRole('button', { name: 'Deteniendo…' }).getAttribute('aria-disabled')).toBe('true');
      const waiting = await focusNow(page);
      expect({ name: waiting.name, seen: waiting.seen, ring: waiting.ring }).toEqual({ name: 'Deteniendo…', seen: true, ring: true });
      // A second press sends nothing more.
      await page.keyboard.press('Enter');
      await page.evaluate(() => (globalThis as unknown as { __cancel: { resolve(v: unknown): void } }).__cancel.resolve(null));
      await emitProgress(page, { stage: 'cancelled', pct: 0 });
      await expectFocus(page, 'Cambiar archivo', shot('cancelled'));
      expect(await page.evaluate(() => (globalThis as unknown as { __fake: { count(c: string): number } }).__fake.count('cancel_separation'))).toBe(1);
    },
  },
  {
    name: '"Quitar <canción>" in the list of chosen songs',
    run: async (page, shot) => {
      await dropSongs(page, SONGS);
      await tabTo(page, 'Quitar uno.mp3');
      await page.keyboard.press('Enter');
      await expectFocus(page, 'Quitar dos.mp3', shot('next-row'));
      await tabTo(page, 'Quitar tres.mp3');
      await page.keyboard.press('Enter');
      // With one song left the list gives way to that song's card.
      await expectFocus(page, 'Cambiar archivo', shot('single-left'));
    },
  },
  {
    name: '"Quitar <canción>" of the last row of the list',
    run: async (page, shot) => {
      await dropSongs(page, [...SONGS, '/música/cuatro.mp3']);
      await tabTo(page, 'Quitar cuatro.mp3');
      await page.keyboard.press('Enter');
      await expectFocus(page, '3 canciones seleccionadas', shot('heading'));
    },
  },
  {
    name: '"Quitar <canción> de la cola" while the queue runs',
    run: async (page, shot) => {
      await startQueue(page);
      await tabTo(page, 'Quitar dos.mp3 de la cola');
      await page.keyboard.press('Enter');
      await expectFocus(page, 'Quitar tres.mp3 de la cola', shot('next-row'));
      await tabTo(page, 'Quitar tres.mp3 de la cola', true);
      await page.keyboard.press('Enter');
      await expectFocus(page, /^COLA DE SEPARACIÓN/, shot('heading'));
    },
  },
  {
    name: '"Cerrar aviso" of a toast',
    run: async (page, shot) => {
      await dropSongs(page, SONGS.slice(0, 2));
      await tabTo(page, 'Separar 2 canciones');
      await page.keyboard.press('Enter');
      await page.getByRole('heading', { name: 'uno.mp3', exact: true }).waitFor();
      await emitProgress(page, { stage: 'done', pct: 100, stems: { vocals: '/jobs/q/stems/vocals.flac' } });
      await emitProgress(page, { stage: 'finished', pct: 100 });
      await page.locator('.toast').waitFor();
      // Into the toast from the control before it.
      await tabTo(page, /^Abrir «uno» en el estudio$/);
      while (!(await page.locator('.toast').evaluate((toast) => toast.contains(document.activeElement)))) {
        await page.keyboard.press('Tab');
      }
      await page.keyboard.press('Shift+Tab');
      const before = (await focusNow(page)).name;
      await page.keyboard.press('Tab');
      await tabTo(page, 'Cerrar aviso');
      await page.keyboard.press('Enter');
      await page.locator('.toast').waitFor({ state: 'detached' });
      await expectFocus(page, before, shot('toast-closed'));
    },
  },
  {
    name: '"Cerrar aviso" of an error notice',
    run: async (page, shot) => {
      await chooseSong(page);
      await script(page, (fake) => fake.fail('start_separation', 'El motor no responde.'), null);
      await tabTo(page, 'Separar 4 pistas');
      await page.keyboard.press('Enter');
      await page.getByRole('alert').filter({ hasText: 'El motor no responde.' }).waitFor();
      // Back up to the notice from the screen below it.
      await tabTo(page, 'Cambiar archivo', true);
      await tabTo(page, 'Cerrar aviso', true);
      await page.keyboard.press('Enter');
      await page.getByRole('alert').waitFor({ state: 'detached' });
      await expectFocus(page, 'Cambiar archivo', shot('notice-closed'));
    },
  },
  {
    name: '"Abrir en estudio" in the History',
    run: async (page, shot) => {
      await openHistory(page, [ENTRY]);
      await script(
        page,
        (fake, s) => fake.reply('open_job', { ...s, analysis: null, singTrack: null }),
        SESSION,
      );
      await listTo(page, /^Abrir «.+» en el estudio$/);
      await page.keyboard.press('Enter');
      // The lane list, where a screen reader hands the Studio's keys to the page.
      await expect.poll(() => page.getByRole('button', { name: 'Recortar' }).isEnabled()).toBe(true);
      await expectFocus(page, 'Pistas', shot('studio'));
    },
  },
  {
    name: '"Nueva canción" in the Studio',
    run: async (page, shot) => {
      await openSession(page, SESSION);
      await tabTo(page, 'Nueva canción');
      await page.keyboard.press('Enter');
      await expectFocus(page, 'Subir canción', shot('separate'));
    },
  },
  {
    name: '"Quitar del historial" in the delete dialog',
    run: async (page, shot) => {
      await openHistory(page, [ENTRY, OTHER]);
      await script(page, (fake) => fake.reply('job_disk_usage', 1024), null);
      await listTo(page, 'Eliminar Noche de estrellas');
      await page.keyboard.press('Enter');
      await page.getByRole('dialog', { name: 'Eliminar «Noche de estrellas»' }).waitFor();
      await tabTo(page, 'Quitar del historial');
      await page.keyboard.press('Enter');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await expectFocus(page, 'Eliminar Ritmo', shot('next-row'));
      await tabTo(page, 'Eliminar Ritmo', true);
      await page.keyboard.press('Enter');
      await tabTo(page, 'Quitar del historial');
      await page.keyboard.press('Enter');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await expectFocus(page, 'Historial', shot('heading'));
    },
  },
  {
    name: '"Actualizar" in the History, while the list loads and after',
    run: async (page, shot) => {
      await openHistory(page, [ENTRY]);
      const loads = (await calls(page, 'list_jobs')).length;
      await holdCall(page, 'list_jobs');
      await tabTo(page, 'Actualizar');
      await page.keyboard.press('Enter');
      await expectKeptWhileBusy(page, 'Actualizar');
      // A second press while it loads asks for nothing more.
      await page.keyboard.press('Enter');
      await settle(page, [ENTRY, OTHER]);
      await page.getByRole('button', { name: 'Eliminar Ritmo' }).waitFor();
      await expect.poll(() => page.getByRole('button', { name: 'Actualizar' }).getAttribute('aria-disabled')).toBeNull();
      expect(await calls(page, 'list_jobs')).toHaveLength(loads + 1);
      await expectFocus(page, 'Actualizar', shot('reloaded'));
    },
  },
  {
    name: '"Reanudar" on the engine set-up',
    setup: { engine: NOT_INSTALLED },
    run: async (page, shot) => {
      await pausedSetup(page);
      await holdCall(page, 'engine_install');
      await tabTo(page, 'Reanudar');
      await page.keyboard.press('Enter');
      await expectKeptWhileBusy(page, 'Reanudar');
      await page.keyboard.press('Enter');
      await settle(page);
      await engineProgress(page, ENGINE_ZIP, 'downloading');
      // The same button now pauses again.
      await expectFocus(page, 'Pausar', shot('resumed'));
      // The automatic start and the one press.
      expect(await calls(page, 'engine_install')).toHaveLength(2);
    },
  },
  {
    name: '"Cancelar" and "Reintentar" on the engine set-up',
    setup: { engine: NOT_INSTALLED },
    run: async (page, shot) => {
      await pausedSetup(page);
      await tabTo(page, 'Cancelar');
      await page.keyboard.press('Enter');
      await engineProgress(page, '', 'error', 'cancelled');
      await page.getByRole('alert').filter({ hasText: 'Descarga cancelada.' }).waitFor();
      await expectFocus(page, 'Reintentar', shot('cancelled'));
      // After a cancel the packages wait again at once: the button pauses.
      await tabTo(page, 'Reintentar');
      await page.keyboard.press('Enter');
      await expectFocus(page, 'Pausar', shot('restarted'));
      // A package that failed keeps "Reintentar" while the install starts again.
      await engineProgress(page, ENGINE_ZIP, 'error', 'La descarga falló. Inténtalo de nuevo.');
      await page.getByRole('button', { name: 'Reintentar' }).waitFor();
      await tabTo(page, 'Reintentar');
      await holdCall(page, 'engine_install');
      await page.keyboard.press('Enter');
      await expectKeptWhileBusy(page, 'Reintentar');
      await settle(page);
      await engineProgress(page, ENGINE_ZIP, 'downloading');
      await expectFocus(page, 'Pausar', shot('retried'));
    },
  },
  {
    name: '"Cancelar" of an assistant\'s job card',
    run: async (page, shot) => {
      await emitProgress(page, { jobId: 'ai-1', stage: 'separate', pct: 40, message: 'Demucs 2/4', ai: AI });
      await page.getByRole('listitem', { name: /^Pedido por Claude: Pedido, en curso$/ }).waitFor();
      await holdCall(page, 'cancel_separation');
      await tabTo(page, /^Cancelar «.+»$/);
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Deteniendo…' }).waitFor();
      await expectKeptWhileBusy(page, 'Deteniendo…');
      await page.keyboard.press('Enter');
      await settle(page);
      await emitProgress(page, { jobId: 'ai-1', stage: 'cancelled', pct: 40, ai: AI });
      // The stopped card's first action.
      await expectFocus(page, /^Reintentar: «.+»$/, shot('stopped'));
      expect(await calls(page, 'cancel_separation')).toHaveLength(1);
    },
  },
  {
    name: '"Cerrar sesión" in the account menu',
    run: async (page, shot) => {
      await script(page, (fake) => fake.reply('account_logout', { signedIn: false }), null);
      await tabTo(page, /dj_mario-vega/);
      await page.keyboard.press('Enter');
      await page.getByRole('menu', { name: 'Tu cuenta' }).waitFor();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await expectFocus(page, 'Separa tus canciones en pistas', shot('sign-in'));
    },
  },
];

describe('the ends of the page', () => {
  it('takes Tab past the last control to the first, and Shift+Tab before the first to the last', async () => {
    const { page } = await openRoot(harness);
    await page.locator('nav.rail').waitFor();
    await tabTo(page, 'Ir al contenido');
    const first = await focusNow(page);
    expect(first.previous).toBe('');
    await page.keyboard.press('Shift+Tab');
    const last = await focusNow(page);
    expect(last.tag).not.toBe('body');
    expect(last.next).toBe('');
    await page.keyboard.press('Tab');
    expect((await focusNow(page)).name).toBe(first.name);
    await page.close();
  });
});

describe.each(CASES)('$name', ({ name, run, setup }) => {
  it.each(WINDOW_SIZES.map(([width, height]) => ({ width, height })))('hands the focus on at $width×$height', async ({ width, height }) => {
    const { page } = await openRoot(harness, setup);
    await page.setViewportSize({ width, height });
    await page.locator(setup ? '.prep-card' : 'nav.rail').waitFor();
    const slug = name.replace(/[^a-z0-9]+/gi, '-').replace(/^-|-$/g, '').toLowerCase();
    await run(page, (step) => `${slug}-${step}-${width}x${height}`);
    await page.close();
  });
});
