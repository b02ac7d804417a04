// SPDX-License-Identifier: MIT
// The Studio's trim view with real song lengths, from a few seconds to a
// three-hour set, at the window's usual size, its minimum size and a narrow
// 700 px: tick labels, range labels and region tags stay whole and apart,
// the range handles and a lane share the screen, and leaving trim mode gives
// the keyboard focus back.
import { mkdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { axeViolations, pageTrouble, script, startHarness, type Harness, type ScreenPage } from './harness';
import { WINDOW_SIZES, frames, meet } from './layout';
import { fulfillMedia, silentStem } from './media';
import { openRoot, openSession } from './rootPage';
import { timeText } from '../src/common/time';

let harness: Harness;
let dir: string;

beforeAll(async () => {
  harness = await startHarness();
  dir = await mkdtemp(join(tmpdir(), 'trako-trim-'));
});

afterAll(async () => {
  await harness?.close();
  await rm(dir, { recursive: true, force: true });
});

const FOUR = ['vocals', 'drums', 'bass', 'other'];
const SIX = ['vocals', 'drums', 'bass', 'guitar', 'piano', 'other'];
const EIGHT = ['vocals', 'lead', 'backing', 'bass', 'kick', 'snare', 'drums_rest', 'other'];
const PROFILE: Record<number, string> = { 4: 'fast', 6: 'six', 8: 'kit_dj' };

/** The Studio over a session of `stems` that are `seconds` long, at the window size given. */
async function openStudio(seconds: number, stems: readonly string[] = FOUR, size: readonly [number, number] = WINDOW_SIZES[0]): Promise<ScreenPage> {
  const opened = await openRoot(harness);
  const { page } = opened;
  await page.setViewportSize({ width: size[0], height: size[1] });
  const body = await silentStem(dir, seconds);
  await page.route('**/jobs/**', (route) => fulfillMedia(route, body, 'audio/flac'));
  await openSession(page, {
    dir: '/jobs/set',
    input: '/música/Sesión de verano en vivo (Extended Club Mix).flac',
    profile: PROFILE[stems.length] ?? 'fast',
    format: 'flac',
    stems: Object.fromEntries(stems.map((id) => [id, `/jobs/set/stems/${id}.flac`])),
    seconds,
  });
  return opened;
}

async function enterTrim(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Recortar' }).click();
  await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).waitFor();
}

/** The trim editor's methods, called in the page. */
function trim(page: Page, call: string): Promise<void> {
  return page.evaluate(`void globalThis.__controllers.separation.getState().trim.${call}`) as Promise<void>;
}

const SHOTS = join(import.meta.dirname, '..', 'test-results', 'trim');

/** The window as it shows, or only the part that `selector` names, in test-results/trim. */
async function capture(page: Page, name: string, selector?: string): Promise<void> {
  mkdirSync(SHOTS, { recursive: true });
  const path = join(SHOTS, `${name}.png`);
  await (selector ? page.locator(selector).screenshot({ path }) : page.screenshot({ path }));
}

const at = ([width, height]: readonly [number, number]) => `${width}×${height}`;

describe('tick labels under the song waveform', () => {
  it.each([5, 360, 1800, 3600, 10800])('stand apart, on tick places and inside the panel on a %d s song', async (seconds) => {
    const { page, problems } = await openStudio(seconds);
    await enterTrim(page);
    const faults: string[] = [];
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize({ width: size[0], height: size[1] });
      await frames(page);
      const found = await page.evaluate(() => {
        const box = (element: Element | null) => element?.getBoundingClientRect().toJSON() as DOMRect | undefined;
        return {
          panel: box(document.querySelector('.transport-panel')),
          wave: box(document.querySelector('.master-wave')),
          labels: [...document.querySelectorAll('[data-testid="trim-ticks"] > span')].map((span) => ({
            text: span.textContent ?? '',
            box: box(span) as DOMRect,
          })),
        };
      });
      const { panel, wave, labels } = found;
      const out: string[] = [];
      if (!panel || !wave) out.push('no panel');
      // The tick rule: a tick every 30 s, or every 60 s past six minutes.
      const step = seconds > 360 ? 60 : 30;
      if (labels.length < (seconds >= step ? 2 : 1)) out.push(`${labels.length} labels`);
      for (const { text } of labels) {
        const [m, s] = text.split(':').map(Number);
        if (((m ?? 0) * 60 + (s ?? 0)) % step !== 0) out.push(`«${text}» stands off the ticks`);
      }
      labels.forEach((a, i) => {
        for (const b of labels.slice(i + 1)) if (meet(a.box, b.box)) out.push(`«${a.text}» and «${b.text}» overlap`);
      });
      for (const label of [labels[0], labels[labels.length - 1]]) {
        if (!label || !panel || !wave) continue;
        const { box } = label;
        const inside = box.left >= wave.left - 1 && box.right <= wave.right + 1 && box.top >= panel.top && box.bottom <= panel.bottom;
        if (!inside) out.push(`«${label.text}» at ${Math.round(box.left)}..${Math.round(box.right)} leaves the panel`);
      }
      faults.push(...out.map((fault) => `${at(size)}: ${fault}`));
      await capture(page, `ticks-${seconds}s-${size[0]}x${size[1]}`);
    }
    expect(faults).toEqual([]);
    expect(pageTrouble(harness, problems)).toEqual([]);
    await page.close();
  });
});

describe('range labels over the song waveform', () => {
  const SONG = 600;
  // Short ranges at the song's start, middle and end.
  const RANGES = [0.5, 5, 15, 30].flatMap((length) => [
    { length, start: 0 },
    { length, start: SONG / 2 - length / 2 },
    { length, start: SONG - length },
  ]);

  it('stay whole, apart and inside the panel for ranges of 0.5 to 30 s on a 10-minute song', async () => {
    const { page, problems } = await openStudio(SONG);
    await enterTrim(page);
    const faults: string[] = [];
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize({ width: size[0], height: size[1] });
      for (const { length, start } of RANGES) {
        // To the song's end first, so the start may go anywhere.
        await trim(page, `setEnd(${SONG}, ${SONG})`);
        await trim(page, `setStart(${start}, ${SONG})`);
        await trim(page, `setEnd(${start + length}, ${SONG})`);
        await frames(page);
        const found = await page.evaluate(() => {
          const panel = document.querySelector('.transport-panel')?.getBoundingClientRect();
          const wave = document.querySelector('.master-wave')?.getBoundingClientRect();
          const pills = [...document.querySelectorAll('.trim-pill')].map((pill) => ({
            text: pill.textContent ?? '',
            box: pill.getBoundingClientRect(),
            cut: (pill as HTMLElement).scrollWidth > (pill as HTMLElement).clientWidth + 1,
          }));
          return { panel: panel?.toJSON() as DOMRect, wave: wave?.toJSON() as DOMRect, pills: pills.map((p) => ({ ...p, box: p.box.toJSON() as DOMRect })) };
        });
        const where = `${at(size)} ${length} s from ${start} s`;
        const [a, b] = found.pills;
        if (!a || !b || found.pills.length !== 2) {
          faults.push(`${where}: ${found.pills.length} labels`);
          continue;
        }
        const texts = [a.text, b.text];
        const expected = [`Inicio ${clock(start)}`, `Fin ${clock(start + length)}`];
        if (texts.join() !== expected.join()) faults.push(`${where}: ${texts.join(' / ')}`);
        if (meet(a.box, b.box)) faults.push(`${where}: the labels overlap`);
        for (const pill of found.pills) {
          const { box } = pill;
          if (pill.cut) faults.push(`${where}: «${pill.text}» is cut`);
          if (box.left < found.wave.left - 1 || box.right > found.wave.right + 1 || box.top < found.panel.top || box.bottom > found.wave.top) {
            faults.push(`${where}: «${pill.text}» at ${Math.round(box.left)},${Math.round(box.top)}..${Math.round(box.right)},${Math.round(box.bottom)} leaves the space above the waveform`);
          }
        }
        if (length === 15 && start === SONG / 2 - length / 2) await capture(page, `range-15s-${size[0]}x${size[1]}`);
      }
    }
    expect(faults).toEqual([]);
    expect(pageTrouble(harness, problems)).toEqual([]);
    await page.close();
  });
});

/** "m:ss.t", as the range labels write a time. */
function clock(seconds: number): string {
  const tenths = Math.round(seconds * 10);
  return `${Math.floor(tenths / 600)}:${String(Math.floor((tenths % 600) / 10)).padStart(2, '0')}.${tenths % 10}`;
}

describe('tags of silenced regions', () => {
  // A short and a long region, on two lanes, starting at every tenth of the song.
  it.each([
    { seconds: 600, short: 1, long: 90 },
    { seconds: 10800, short: 1, long: 1500 },
  ])('stay inside their lane waveform on a $seconds s song', async ({ seconds, short, long }) => {
    const { page } = await openStudio(seconds);
    await enterTrim(page);
    const faults: string[] = [];
    for (const size of WINDOW_SIZES) {
      await page.setViewportSize({ width: size[0], height: size[1] });
      for (let tenth = 0; tenth <= 10; tenth += 1) {
        const regions = [
          { stem: 'vocals', length: short },
          { stem: 'drums', length: long },
        ].map(({ stem, length }) => ({ stem, start: Math.min((tenth / 10) * seconds, seconds - length), length }));
        for (const { stem, start, length } of regions) await trim(page, `addSilence('${stem}', { start: ${start}, end: ${start + length} })`);
        await frames(page);
        for (const { stem, start, length } of regions) {
          const found = await page.locator(`.lane[data-stem="${stem}"] .lane-wave`).evaluate((wave) => {
            const tag = wave.querySelector('.trim-tag');
            const text = wave.querySelector('.trim-tag-text') as HTMLElement | null;
            const region = wave.querySelector('.trim-region');
            return {
              wave: wave.getBoundingClientRect().toJSON() as DOMRect,
              tag: tag?.getBoundingClientRect().toJSON() as DOMRect | undefined,
              region: region?.getBoundingClientRect().toJSON() as DOMRect | undefined,
              cut: text ? text.scrollWidth > text.clientWidth + 1 : true,
            };
          });
          const where = `${at(size)} ${stem} region at ${Math.round(start)} s`;
          const { wave, tag, region } = found;
          if (!tag || !region) {
            faults.push(`${where}: no tag`);
            continue;
          }
          if (tag.left < wave.left - 1 || tag.right > wave.right + 1 || tag.top < wave.top - 1 || tag.bottom > wave.bottom + 1) {
            faults.push(`${where}: tag ${Math.round(tag.left)}..${Math.round(tag.right)} leaves the waveform ${Math.round(wave.left)}..${Math.round(wave.right)}`);
          }
          // Each lane waveform has room for a whole tag at these sizes.
          if (found.cut) faults.push(`${where}: the tag's text is cut`);
          // Where the tag fits at its place, it stays there: at the region's
          // start, or at its end once the region starts past 70 % of the song.
          // (From the times: a short region's box is as wide as its two borders.)
          const late = start > 0.7 * seconds;
          const x = (t: number) => wave.left + (t / seconds) * wave.width;
          const anchor = late ? x(start + length) - tag.width : x(start);
          if (anchor >= wave.left - 1 && anchor + tag.width <= wave.right + 1 && Math.abs(tag.left - anchor) > 1) {
            faults.push(`${where}: tag at ${Math.round(tag.left)}, its place at ${Math.round(anchor)}`);
          }
        }
        if (tenth === 6) await capture(page, `tags-${seconds}s-${size[0]}x${size[1]}`, '.lanes');
        for (const { stem } of regions) await trim(page, `removeSilence('${stem}', 0)`);
      }
    }
    expect(faults).toEqual([]);
    await page.close();
  });
});

describe('dragging a range handle', () => {
  it('measures the labels again only when a size changes, not on every move', async () => {
    const { page } = await openStudio(200);
    await enterTrim(page);
    await frames(page);
    // Widths read over the song waveform from here on.
    await page.evaluate(() => {
      const host = globalThis as unknown as { __reads: number };
      host.__reads = 0;
      const own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetWidth');
      Object.defineProperty(HTMLElement.prototype, 'offsetWidth', {
        configurable: true,
        get(this: HTMLElement) {
          if (this.closest('.master-wave')) host.__reads += 1;
          return own?.get?.call(this) as number;
        },
      });
    });
    const handle = page.getByRole('slider', { name: 'Inicio de la exportación' });
    const grip = await handle.boundingBox();
    const wave = await page.locator('.master-wave').boundingBox();
    if (!grip || !wave) throw new Error('no handle');
    // From 0:00 to 0:50 in 20 moves: the label keeps its width all along.
    await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await page.mouse.down();
    await page.mouse.move(wave.x + wave.width / 4, grip.y + grip.height / 2, { steps: 20 });
    await page.mouse.up();
    await frames(page);
    expect(Number(await handle.getAttribute('aria-valuenow'))).toBeGreaterThan(40);
    // At most one measure of its four widths, none for each move.
    expect(await page.evaluate('globalThis.__reads')).toBeLessThanOrEqual(4);
    await page.close();
  });
});

describe('two silenced regions on one lane', () => {
  it("keep the first one's tooltip and remove button in reach of the pointer", async () => {
    const { page, problems } = await openStudio(200);
    await enterTrim(page);
    // Both tags start at their regions, well apart: each sits on a row
    // across the whole lane, the second one's over the first.
    await trim(page, "addSilence('vocals', { start: 20, end: 30 })");
    await trim(page, "addSilence('vocals', { start: 120, end: 130 })");
    await frames(page);
    const lane = page.locator('.lane[data-stem="vocals"]');
    const text = await lane.locator('.trim-tag-text').first().boundingBox();
    if (!text) throw new Error('no tag');
    const under = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.getAttribute('title'), { x: text.x + text.width / 2, y: text.y + text.height / 2 });
    expect(under).toBe('Silenciado 0:20–0:30');

    const first = page.getByRole('button', { name: 'Restaurar región 0:20 a 0:30 de Voz' });
    const button = await first.boundingBox();
    if (!button) throw new Error('no remove button');
    await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
    await expect.poll(() => first.count()).toBe(0);
    const silences = await page.evaluate('globalThis.__controllers.separation.getState().trim.state.silences.vocals');
    expect(silences).toEqual([{ start: 120, end: 130 }]);
    // The click started no selection.
    expect(await page.getByRole('img', { name: /^Selección / }).count()).toBe(0);
    expect(pageTrouble(harness, problems)).toEqual([]);
    await page.close();
  });
});

describe('close silenced regions on one lane', () => {
  const SONG = 600;
  // Regions of 1 s, 18 s apart: at the song's start, middle and end.
  const PLACES = [
    { where: 'start', starts: [0, 18, 36] },
    { where: 'middle', starts: [180, 198, 216] },
    { where: 'end', starts: [563, 581, 599] },
  ];
  const CASES = PLACES.flatMap(({ where, starts }) => [2, 3].map((count) => ({ where, starts: starts.slice(0, count) })));

  it.each(WINDOW_SIZES.map((size) => ({ size, at: at(size) })))(
    'keep every tag inside the waveform, apart and readable, and every ✕ clickable at $at',
    async ({ size }) => {
      const { page, problems } = await openStudio(SONG, FOUR, size);
      await enterTrim(page);
      const lane = page.locator('.lane[data-stem="vocals"]');
      await lane.scrollIntoViewIfNeeded();
      const faults: string[] = [];
      const arrange = async (starts: readonly number[]) => {
        await trim(page, 'reset()');
        for (const start of starts) await trim(page, `addSilence('vocals', { start: ${start}, end: ${start + 1} })`);
        await frames(page);
      };
      for (const { where, starts } of CASES) {
        const label = `${starts.length} regions at the ${where}`;
        await arrange(starts);
        const found = await lane.locator('.lane-wave').evaluate((wave) => {
          const box = (element: Element) => element.getBoundingClientRect().toJSON() as DOMRect;
          return {
            wave: box(wave),
            tags: [...wave.querySelectorAll('.trim-tags > .trim-tag')].map((tag) => {
              const text = tag.querySelector('.trim-tag-text') as HTMLElement;
              const button = tag.querySelector('button') as HTMLButtonElement;
              const b = button.getBoundingClientRect();
              const top = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
              return {
                box: box(tag),
                words: `Silenciado ${text.textContent?.replace('Silenciado ', '') ?? ''}`,
                cut: text.scrollWidth > text.clientWidth + 1,
                tip: text.title,
                reachable: top !== null && button.contains(top),
                name: button.getAttribute('aria-label') ?? '',
              };
            }),
          };
        });
        if (found.tags.length !== starts.length) faults.push(`${label}: ${found.tags.length} tags`);
        found.tags.forEach((tag, i) => {
          const { box } = tag;
          if (box.left < found.wave.left - 1 || box.right > found.wave.right + 1 || box.top < found.wave.top - 1 || box.bottom > found.wave.bottom + 1) {
            faults.push(`${label}: «${tag.words}» at ${Math.round(box.left)},${Math.round(box.top)}..${Math.round(box.right)},${Math.round(box.bottom)} leaves the waveform`);
          }
          for (const other of found.tags.slice(i + 1)) if (meet(box, other.box)) faults.push(`${label}: «${tag.words}» and «${other.words}» meet`);
          if (!tag.reachable) faults.push(`${label}: «${tag.name}» is covered`);
          if (tag.cut && tag.tip !== tag.words) faults.push(`${label}: «${tag.words}» is cut with no tooltip`);
        });
        await capture(page, `close-${starts.length}-${where}-${size[0]}x${size[1]}`, '.lane[data-stem="vocals"]');
        // Each remove button takes its own region away under a mouse click.
        for (const [i, start] of starts.entries()) {
          await arrange(starts);
          const name = `Restaurar región ${timeText(start)} a ${timeText(start + 1)} de Voz`;
          const target = await page.getByRole('button', { name, exact: true }).boundingBox();
          if (!target) {
            faults.push(`${label}: no «${name}»`);
            continue;
          }
          await page.mouse.click(target.x + target.width / 2, target.y + target.height / 2);
          const left = (await page.evaluate("globalThis.__controllers.separation.getState().trim.state.silences.vocals ?? []")) as { start: number }[];
          const expected = starts.filter((_, k) => k !== i);
          if (left.map((region) => region.start).join() !== expected.join()) faults.push(`${label}: a click on «${name}» leaves ${JSON.stringify(left)}`);
        }
      }
      expect(faults).toEqual([]);
      expect(pageTrouble(harness, problems)).toEqual([]);
      await page.close();
    },
  );
});

describe('trim mode at the window minimum size', () => {
  it.each([
    { name: '4', stems: FOUR },
    { name: '6', stems: SIX },
    { name: '8', stems: EIGHT },
  ])('shows the range handles and the first lane together with $name stems', async ({ stems }) => {
    const size = [980, 700] as const;
    const { page } = await openStudio(200, stems, size);
    await enterTrim(page);
    const faults = async () => {
      await frames(page);
      const found = await page.evaluate(() => {
        const elements = [...document.querySelectorAll('.trim-handle, .trim-pill'), document.querySelector('.lane .lane-wave')];
        return {
          scrolled: globalThis.scrollY,
          outside: elements.flatMap((element) => {
            const box = element?.getBoundingClientRect();
            if (!element || !box) return ['no lane waveform'];
            const inside = box.top >= 0 && box.bottom <= globalThis.innerHeight && box.left >= 0 && box.right <= globalThis.innerWidth;
            return inside ? [] : [`${element.className} «${element.textContent ?? ''}» at ${Math.round(box.top)}..${Math.round(box.bottom)}`];
          }),
        };
      });
      return found.scrolled === 0 ? found.outside : [`scrolled by ${found.scrolled} px`, ...found.outside];
    };
    expect(await faults()).toEqual([]);
    await capture(page, `minimum-${stems.length}-stems-980x700`);

    // At work on the first lane: a silenced region (its count wraps the
    // lane's detail) and a selection (its status lengthens the bar's note).
    const wave = await page.locator('.lane').first().locator('.trim-layer').boundingBox();
    if (!wave) throw new Error('no lane');
    for (const [from, to] of [
      [0.2, 0.4],
      [0.6, 0.8],
    ] as const) {
      await page.mouse.move(wave.x + wave.width * from, wave.y + wave.height / 2);
      await page.mouse.down();
      await page.mouse.move(wave.x + wave.width * to, wave.y + wave.height / 2, { steps: 4 });
      await page.mouse.up();
      if (from === 0.2) await page.keyboard.press('Delete');
    }
    await page.getByRole('status').filter({ hasText: /^ ?Selección: / }).waitFor();
    await page.locator('.lane').first().getByText('1 región silenciada').waitFor();
    expect(await faults()).toEqual([]);
    await capture(page, `minimum-${stems.length}-stems-at-work-980x700`);
    // The second drag ran over the region's tag and left no page text selected.
    expect(await page.evaluate(() => globalThis.getSelection()?.toString())).toBe('');

    // Each kind of export: its saved notice shows whole, and takes no room from the handles and the lane.
    await script(page, (fake) => fake.reply('export_mix', (args: { request: { label: string } }) => `/jobs/set/Sesión de verano en vivo (Extended Club Mix) - ${args.request.label}.flac`), null);
    for (const { kind, button, saved } of [
      { kind: 'mix', button: /^Exportar mezcla/, saved: 'Mezcla guardada: Sesión de verano en vivo (Extended Club Mix) - completa-recortada.flac' },
      { kind: 'stem', button: 'Descargar Voz con los cortes aplicados', saved: 'Pista recortada guardada: Sesión de verano en vivo (Extended Club Mix) - Voz recortada.flac' },
    ]) {
      await page.getByRole('button', { name: button }).click();
      const notice = page.getByRole('status').filter({ hasText: saved });
      await notice.waitFor();
      expect(await faults()).toEqual([]);
      // Every line of it inside the window and inside the box that holds it.
      const outside = await notice.evaluate((element) => {
        const holder = element.parentElement?.getBoundingClientRect();
        return [...element.getClientRects()].flatMap((line) => {
          const inView = line.top >= 0 && line.bottom <= globalThis.innerHeight && line.left >= 0 && line.right <= globalThis.innerWidth;
          const held = !!holder && line.left >= holder.left - 1 && line.right <= holder.right + 1 && line.top >= holder.top - 1 && line.bottom <= holder.bottom + 1;
          return inView && held ? [] : [`a line at ${Math.round(line.left)},${Math.round(line.top)}..${Math.round(line.right)},${Math.round(line.bottom)}`];
        });
      });
      expect(outside).toEqual([]);
      await capture(page, `minimum-${stems.length}-stems-saved-${kind}-980x700`);
    }

    // Each kind of export failing on a full disk, as FFmpeg tells it: the
    // message stands in the bar, readable, and takes no room from the handles and the lane.
    await script(
      page,
      (fake) =>
        fake.reply('export_mix', (args: { request: { label: string } }) => {
          const name = `Sesión de verano en vivo (Extended Club Mix) - ${args.request.label}.flac`;
          return Promise.reject(
            `FFmpeg terminó con un error: /home/mario/Música/TRAKO/Sesión de verano en vivo (Extended Club Mix)-1/${name}: No space left on device\nError closing ${name}`,
          );
        }),
      null,
    );
    for (const { kind, button, failed } of [
      { kind: 'mix', button: /^Exportar mezcla/, failed: 'No se pudo exportar la mezcla: FFmpeg terminó con un error: ' },
      { kind: 'stem', button: 'Descargar Voz con los cortes aplicados', failed: 'No se pudo guardar la pista recortada: FFmpeg terminó con un error: ' },
    ]) {
      await page.getByRole('button', { name: button }).click();
      const alert = page.getByRole('alert').filter({ hasText: failed });
      await alert.waitFor();
      expect(await faults()).toEqual([]);
      expect(await alert.textContent()).toContain('No space left on device');
      const unreadable = await alert.evaluate((element) => {
        const found: string[] = [];
        const bar = element.closest('.trim-tools')?.getBoundingClientRect();
        if (!bar) return ['not in the trim bar'];
        const inside = (box: DOMRect, holder: DOMRect) =>
          box.top >= holder.top - 1 && box.bottom <= holder.bottom + 1 && box.left >= holder.left - 1 && box.right <= holder.right + 1;
        const view = new DOMRect(0, 0, globalThis.innerWidth, globalThis.innerHeight);
        for (const part of element.querySelectorAll('p, button')) {
          const box = part.getBoundingClientRect();
          const name = part.getAttribute('aria-label') ?? part.textContent?.slice(0, 30) ?? '';
          if (!inside(box, bar) || !inside(box, view)) found.push(`«${name}» at ${Math.round(box.left)},${Math.round(box.top)}..${Math.round(box.right)},${Math.round(box.bottom)}`);
        }
        const text = element.querySelector('p') as HTMLElement;
        if (parseFloat(getComputedStyle(text).fontSize) < 13) found.push(`text at ${getComputedStyle(text).fontSize}`);
        if (text.clientHeight < 2 * parseFloat(getComputedStyle(text).lineHeight) - 1) found.push(`${text.clientHeight} px of text shown`);
        if (text.scrollWidth > text.clientWidth + 1) found.push('text cut sideways');
        // What its box does not show, a scroll brings up, by keyboard too.
        if (text.scrollHeight > text.clientHeight + 1 && text.tabIndex < 0) found.push('a scrolling text the keyboard cannot reach');
        return found;
      });
      expect(unreadable).toEqual([]);
      expect(await page.locator('.workspace > .notice.error').count()).toBe(0);
      // An alert in a toolbar, whose text scrolls: nothing axe would find, of any impact.
      expect(await axeViolations(page)).toEqual([]);
      await capture(page, `minimum-${stems.length}-stems-failed-${kind}-980x700`);
    }
    // Closed, the failure gives the bar back to the last saved notice.
    await page.getByRole('button', { name: 'Cerrar aviso' }).click();
    await page.getByRole('status').filter({ hasText: 'Pista recortada guardada: ' }).waitFor();
    expect(await faults()).toEqual([]);
    await page.close();
  });
});

describe('entering trim mode on a short window', () => {
  it('gives the focus of the Play button, which trim mode hides, to "Recortar"', async () => {
    const { page } = await openStudio(200, FOUR, [980, 700]);
    await page.getByRole('button', { name: 'Reproducir' }).focus();
    await page.keyboard.press('r');
    await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).waitFor();
    expect(await page.locator('.play-button').evaluate((button) => button.getClientRects().length)).toBe(0);
    const focus = await page.evaluate(() => ({
      text: document.activeElement?.textContent?.trim() ?? '',
      pressed: document.activeElement?.getAttribute('aria-pressed') ?? '',
      ring: document.activeElement?.matches(':focus-visible') ?? false,
    }));
    expect(focus).toEqual({ text: 'Recortar', pressed: 'true', ring: true });
    await page.close();
  });
});

describe('leaving trim mode from the keyboard', () => {
  it.each([
    {
      name: 'Enter on "Listo"',
      act: async (page: Page) => {
        await page.getByRole('button', { name: 'Listo' }).focus();
        await page.keyboard.press('Enter');
      },
    },
    {
      name: 'Escape on a trim bar button',
      act: async (page: Page) => {
        await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).getByRole('button', { name: 'Saltar' }).focus();
        await page.keyboard.press('Escape');
      },
    },
    {
      name: "Escape on a region's restore button",
      act: async (page: Page) => {
        await trim(page, "addSilence('vocals', { start: 20, end: 30 })");
        await page.getByRole('button', { name: 'Restaurar región 0:20 a 0:30 de Voz' }).focus();
        await page.keyboard.press('Escape');
      },
    },
  ])('gives the focus back to "Recortar" after $name', async ({ act }) => {
    const { page } = await openStudio(200);
    // Into trim mode from the keyboard too.
    const button = page.getByRole('button', { name: 'Recortar' });
    await button.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).waitFor();
    await act(page);
    await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).waitFor({ state: 'detached' });
    const focus = await page.evaluate(() => ({
      text: document.activeElement?.textContent?.trim() ?? '',
      pressed: document.activeElement?.getAttribute('aria-pressed') ?? '',
      ring: document.activeElement?.matches(':focus-visible') ?? false,
    }));
    expect(focus).toEqual({ text: 'Recortar', pressed: 'false', ring: true });
    await page.close();
  });
});

/** The focused element as a user meets it: its name, whether it is the page itself, and whether its ring shows. */
function focused(page: Page): Promise<{ name: string; ring: boolean }> {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return { name: '(the page)', ring: false };
    return { name: (element.getAttribute('aria-label') ?? element.textContent ?? '').trim(), ring: element.matches(':focus-visible') };
  });
}

/** A selection drawn with the mouse across the middle of a lane's waveform. */
async function drawSelection(page: Page, stem: string): Promise<void> {
  const layer = page.locator(`.lane[data-stem="${stem}"] .trim-layer`);
  await layer.scrollIntoViewIfNeeded();
  const box = await layer.boundingBox();
  if (!box) throw new Error(`no ${stem} lane`);
  await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 4 });
  await page.mouse.up();
  await page.getByRole('img', { name: /^Selección / }).waitFor();
}

describe('a trim edit that takes away the focused control', () => {
  const TWO_VOCAL_REGIONS = async (page: Page) => {
    await trim(page, "addSilence('vocals', { start: 180, end: 181 })");
    await trim(page, "addSilence('vocals', { start: 198, end: 199 })");
  };
  const press = (control: (page: Page) => ReturnType<Page['getByRole']>, key: string) => async (page: Page) => {
    await control(page).focus();
    await page.keyboard.press(key);
  };
  const button = (name: string) => (page: Page) => page.getByRole('button', { name, exact: true });
  const CASES = [
    {
      name: "Enter on a region's restore button: the next region's",
      arrange: TWO_VOCAL_REGIONS,
      act: press(button('Restaurar región 3:00 a 3:01 de Voz'), 'Enter'),
      focus: 'Restaurar región 3:18 a 3:19 de Voz',
      tab: 'Tramo de Voz',
    },
    {
      name: "Space on the lane's last restore button: the lane",
      arrange: TWO_VOCAL_REGIONS,
      act: press(button('Restaurar región 3:18 a 3:19 de Voz'), 'Space'),
      focus: 'Voz',
      tab: 'Silenciar Voz',
    },
    {
      name: 'a click on a restore button',
      mouse: true,
      arrange: async (page: Page) => {
        await trim(page, "addSilence('drums', { start: 180, end: 181 })");
        await trim(page, "addSilence('drums', { start: 198, end: 199 })");
      },
      act: (page: Page) => button('Restaurar región 3:00 a 3:01 de Batería')(page).click(),
      focus: 'Restaurar región 3:18 a 3:19 de Batería',
      tab: 'Tramo de Batería',
    },
    {
      name: 'Enter on "Silenciar selección": the next enabled button of the bar',
      arrange: (page: Page) => drawSelection(page, 'vocals'),
      act: press(button('Silenciar selección Supr'), 'Enter'),
      focus: 'Deshacer',
      tab: 'Restablecer todo',
    },
    {
      name: 'Enter on "Deshacer" as it undoes the last step',
      arrange: (page: Page) => trim(page, "addSilence('vocals', { start: 180, end: 181 })"),
      act: press(button('Deshacer'), 'Enter'),
      focus: 'Listo',
      tab: 'Pistas',
    },
    {
      name: 'Enter on "Restablecer todo"',
      arrange: async (page: Page) => {
        await trim(page, 'setStart(20, 600)');
        await trim(page, "addSilence('bass', { start: 180, end: 181 })");
      },
      act: press(button('Restablecer todo'), 'Enter'),
      focus: 'Listo',
      tab: 'Pistas',
    },
  ];

  it.each(WINDOW_SIZES.flatMap((size) => CASES.map((c) => ({ ...c, size, at: at(size) }))))(
    '$at, $name: focus on a control, and Tab goes on from there',
    async ({ size, arrange, act, focus, tab, mouse }) => {
      const { page, problems } = await openStudio(600, FOUR, size);
      // Into trim mode from the keyboard.
      await page.getByRole('button', { name: 'Recortar' }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).waitFor();
      await arrange(page);
      await frames(page);
      await act(page);
      await frames(page);
      expect(await focused(page)).toEqual({ name: focus, ring: !mouse });
      // Trim mode stays on.
      expect(await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).count()).toBe(1);
      await page.keyboard.press('Tab');
      expect((await focused(page)).name).toBe(tab);
      expect(pageTrouble(harness, problems)).toEqual([]);
      await page.close();
    },
  );
});

describe('the trim keys after dragging a range handle with the mouse', () => {
  const SONG = 600;
  const handle = (page: Page, name: 'Inicio' | 'Fin') => page.getByRole('slider', { name: `${name} de la exportación` });
  const value = async (page: Page, name: 'Inicio' | 'Fin') => Number(await handle(page, name).getAttribute('aria-valuenow'));
  /** Where the handle was dragged to, and where the playhead stands (about 7:30). */
  interface Moved {
    dragged: number;
    here: number;
  }
  const CASES = [
    {
      key: 'Control+z',
      does: 'undoes the drag',
      check: async (page: Page) => expect(await value(page, 'Inicio')).toBe(0),
    },
    {
      key: 'i',
      does: 'marks the start at the playhead',
      check: async (page: Page, { here }: Moved) => expect(await value(page, 'Inicio')).toBeCloseTo(here, 1),
    },
    {
      key: 'o',
      does: 'marks the end at the playhead',
      check: async (page: Page, { here }: Moved) => expect(await value(page, 'Fin')).toBeCloseTo(here, 1),
    },
    {
      key: 'Space',
      does: 'plays',
      check: (page: Page) => expect.poll(() => page.locator('.play-button').getAttribute('aria-label')).toBe('Pausar'),
    },
    {
      key: 'ArrowRight',
      does: 'still moves the handle',
      check: async (page: Page, { dragged }: Moved) => expect(await value(page, 'Inicio')).toBeCloseTo(dragged + 0.1, 2),
    },
    {
      key: 'Escape',
      does: 'leaves trim mode',
      left: true,
      check: async (page: Page) => {
        await page.getByRole('toolbar', { name: 'Herramientas de recorte' }).waitFor({ state: 'detached' });
        expect(await focused(page)).toEqual({ name: 'Recortar', ring: true });
      },
    },
  ];

  it.each(CASES)('$key $does', async ({ key, check, left }) => {
    const { page, problems } = await openStudio(SONG, FOUR, [980, 700]);
    await enterTrim(page);
    // The playhead to about 7:30, with a click on the song waveform.
    const wave = await page.locator('.master-wave').boundingBox();
    if (!wave) throw new Error('no song waveform');
    await page.mouse.click(wave.x + wave.width * 0.75, wave.y + wave.height / 2);
    await expect.poll(() => page.getByTestId('current-time').textContent()).toMatch(/^7:[23]\d$/);
    const here = Number(await page.locator('.transport .seek').inputValue());
    // The start handle from 0:00 to about 2:30.
    const grip = await handle(page, 'Inicio').boundingBox();
    if (!grip) throw new Error('no start handle');
    await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await page.mouse.down();
    await page.mouse.move(wave.x + wave.width / 4, grip.y + grip.height / 2, { steps: 8 });
    await page.mouse.up();
    const dragged = await value(page, 'Inicio');
    expect(dragged).toBeGreaterThan(100);
    expect((await focused(page)).name).toBe('Inicio de la exportación');

    await page.keyboard.press(key);
    await check(page, { dragged, here });
    if (!left) expect((await focused(page)).name).toBe('Inicio de la exportación');
    expect(pageTrouble(harness, problems)).toEqual([]);
    await page.close();
  });
});
