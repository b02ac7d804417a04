// SPDX-License-Identifier: MIT
// Geometry checks of a screen as it is drawn: what a user sees as broken
// layout, measured on the page's boxes.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { axeFindings } from './harness';

/** The window as it opens, at its minimum size, and a narrow one. */
export const WINDOW_SIZES = [
  [1200, 820],
  [980, 700],
  [700, 800],
] as const;

const SHOTS = join(import.meta.dirname, '..', 'test-results', 'layout');

/**
 * What the page shows out of place, one line per fault:
 * - the document, or any scrolling box, scrolls sideways;
 * - a control, a label, a piece of text or an icon lies (partly) outside the
 *   viewport sideways, or outside the card that holds it;
 * - a drop-down cannot show its chosen option whole.
 * Content scrolled away inside a scrolling box is left out.
 */
export function layoutFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const faults: string[] = [];
    const width = globalThis.innerWidth;
    const slack = 1;
    // Boxes that hold controls and text: what a user reads as one card.
    const cards = [
      '.panel',
      '.lane',
      '.qr',
      '.queue-item',
      '.ai-card',
      '.history-item',
      '.home-files',
      '.song-row',
      '.trim-tools',
      '.notice',
      '.toast',
      '.account-menu',
      '.account-chip',
      '.upload',
      '.delete-option',
      '.auth-card',
      '.prep-hardware',
      'dialog[open]',
      '.topbar',
      '.rail',
      '.recent-card',
      '.stage',
      '.lane-ghost',
      '.copy-row',
      '.opt',
      '.engine-summary',
      '.other-ai',
      '.form-error',
      '.form-ok',
      '.type-card',
      '.type-mini-card',
    ].join(',');
    // Controls also hold their own text.
    const holders = `${cards},button,select,a,.chip,.ai-chip,.ai-pill,.engine-pill,.queue-pill`;
    const controls =
      'button,a[href],input,select,textarea,[role="slider"],[role="radio"],[role="switch"],[tabindex="0"],.trim-pill,.trim-ticks > span';

    const describe = (element: Element): string => {
      const label = element.getAttribute('aria-label') ?? element.textContent ?? '';
      const classes = typeof element.className === 'string' && element.className !== '' ? `.${element.className.trim().replace(/\s+/g, '.')}` : '';
      return `${element.tagName.toLowerCase()}${classes} «${label.trim().replace(/\s+/g, ' ').slice(0, 40)}»`;
    };
    const shown = (element: Element): boolean => {
      const box = element.getBoundingClientRect();
      if (box.width < 1 || box.height < 1) return false;
      if (element.closest('.sr-only, .skip-link')) return false;
      return element.checkVisibility({ visibilityProperty: true, opacityProperty: false });
    };
    // The part of the box that its scrolling ancestors (and, with `clipped`,
    // any clipping ancestor) let through; null when none.
    const seen = (element: Element, clipped = false): DOMRect | null => {
      const box = element.getBoundingClientRect();
      let left = box.left;
      let right = box.right;
      let top = box.top;
      let bottom = box.bottom;
      for (let up = element.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        const clip = up.getBoundingClientRect();
        const clips = clipped ? /auto|scroll|hidden|clip/ : /auto|scroll/;
        if (clips.test(style.overflowX)) {
          left = Math.max(left, clip.left);
          right = Math.min(right, clip.right);
        }
        if (clips.test(style.overflowY)) {
          top = Math.max(top, clip.top);
          bottom = Math.min(bottom, clip.bottom);
        }
      }
      return right - left >= 1 && bottom - top >= 1 ? new DOMRect(left, top, right - left, bottom - top) : null;
    };
    const outside = (inner: DOMRect, outer: DOMRect): boolean =>
      inner.left < outer.left - slack ||
      inner.right > outer.right + slack ||
      inner.top < outer.top - slack ||
      inner.bottom > outer.bottom + slack;
    const inViewport = (element: Element, box: DOMRect): void => {
      if (box.left < -slack || box.right > width + slack) {
        faults.push(`${describe(element)} spans ${Math.round(box.left)}..${Math.round(box.right)} in a ${width} px window`);
      }
    };
    const inCard = (element: Element, box: DOMRect, selector: string): void => {
      const card = element.parentElement?.closest(selector);
      if (!card || !shown(card)) return;
      if (outside(box, card.getBoundingClientRect())) {
        const c = card.getBoundingClientRect();
        faults.push(
          `${describe(element)} at ${Math.round(box.left)},${Math.round(box.top)}..${Math.round(box.right)},${Math.round(box.bottom)} ` +
            `leaves ${describe(card)} at ${Math.round(c.left)},${Math.round(c.top)}..${Math.round(c.right)},${Math.round(c.bottom)}`,
        );
      }
    };

    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth + slack) faults.push(`the document scrolls sideways: ${root.scrollWidth} px in ${root.clientWidth}`);
    for (const element of document.querySelectorAll('*')) {
      const style = getComputedStyle(element);
      if (/auto|scroll/.test(style.overflowX) && element.scrollWidth > element.clientWidth + slack && shown(element)) {
        faults.push(`${describe(element)} scrolls sideways: ${element.scrollWidth} px in ${element.clientWidth}`);
      }
    }
    for (const element of document.querySelectorAll(cards)) {
      if (!shown(element)) continue;
      const box = seen(element);
      if (box) inViewport(element, box);
    }
    for (const element of document.querySelectorAll(controls)) {
      if (!shown(element)) continue;
      const box = seen(element);
      if (!box) continue;
      inViewport(element, box);
      inCard(element, box, cards);
    }
    // An icon set on its holder's edge on purpose (a badge on a button's
    // corner) is placed absolutely inside it.
    const placed = (element: Element): boolean => {
      for (let up: Element | null = element; up && !up.matches(holders); up = up.parentElement) {
        if (getComputedStyle(up).position === 'absolute') return true;
      }
      return false;
    };
    // Text and icons: every element with text of its own, and every icon,
    // stays in the box that holds it; text cut off on purpose (an ellipsis,
    // a clipped backdrop) counts as far as it shows.
    for (const element of document.querySelectorAll('body *')) {
      const own = [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && (node.textContent ?? '').trim() !== '');
      const icon = element.matches('svg') && !placed(element);
      if (!(own || icon) || element.matches('option, script, style') || !shown(element)) continue;
      const box = seen(element, true);
      if (!box) continue;
      inViewport(element, box);
      inCard(element, box, holders);
    }
    // A drop-down shows any option it may show whole, beside its arrow.
    const measure = document.createElement('canvas').getContext('2d');
    for (const select of document.querySelectorAll('select')) {
      if (!shown(select) || !measure) continue;
      const style = getComputedStyle(select);
      measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 16;
      for (const option of select.options) {
        const text = option.textContent ?? '';
        const need = measure.measureText(text).width;
        if (need > room + slack) faults.push(`${describe(select)} cuts «${text}»: ${Math.round(need)} px of text in ${Math.round(room)}`);
      }
    }
    return faults;
  });
}

/**
 * Words of a message box broken across lines although they would fit on a
 * line of their own. A word here is a run of letters and digits, so a path
 * may end a line at a blank, a hyphen or a slash, and inside a word only
 * when nothing else lets the line end.
 */
function wordBreakFaults(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('.form-ok, .form-error, .auth-help-saved')].flatMap((box) => {
      const style = getComputedStyle(box);
      const room = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      const faults: string[] = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? '';
        for (const word of text.matchAll(/[\p{L}\p{N}]+/gu)) {
          const range = document.createRange();
          range.setStart(node, word.index);
          range.setEnd(node, word.index + word[0].length);
          const rects = [...range.getClientRects()].filter((rect) => rect.width > 0);
          const width = rects.reduce((sum, rect) => sum + rect.width, 0);
          if (new Set(rects.map((rect) => Math.round(rect.top))).size > 1 && width <= room) {
            faults.push(`«${word[0]}» (${Math.round(width)} px) is broken in a ${Math.round(room)} px line`);
          }
        }
      }
      return faults;
    }),
  );
}

/** Text cut with an ellipsis that gives no way to read it whole: no tooltip holding it. */
function cutTextFaults(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('body *')].flatMap((element) => {
      if (getComputedStyle(element).textOverflow !== 'ellipsis' || element.scrollWidth <= element.clientWidth) return [];
      const text = (element.textContent ?? '').trim();
      const tip = element.closest('[title]')?.getAttribute('title') ?? '';
      return tip.includes(text) ? [] : [`«${text}» is cut with no tooltip`];
    }),
  );
}

/**
 * Separators ("·") that start or end a line as it is drawn, or follow another
 * with nothing between them: what a hidden word or an empty part leaves
 * behind, or a line broken beside a separator. A line is a run of characters
 * of one block that share a row.
 */
function separatorFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const SEPARATOR = '·';
    const blockOf = (node: Node): Element | null => {
      for (let up = node.parentElement; up; up = up.parentElement) {
        const display = getComputedStyle(up).display;
        if (display !== 'inline' && display !== 'contents') return up;
      }
      return null;
    };
    const blocks = new Set<Element>();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!(node.textContent ?? '').includes(SEPARATOR)) continue;
      const block = blockOf(node);
      if (block && block.checkVisibility({ visibilityProperty: true }) && !block.closest('.sr-only, option, script, style')) blocks.add(block);
    }
    const faults: string[] = [];
    for (const block of blocks) {
      // The block's drawn characters in order, each with its row.
      const chars: { char: string; top: number; bottom: number }[] = [];
      const inner = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
      for (let node = inner.nextNode(); node; node = inner.nextNode()) {
        const text = node.textContent ?? '';
        for (let i = 0; i < text.length; i += 1) {
          const char = text[i] ?? '';
          if (/\s/.test(char)) continue;
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const box = [...range.getClientRects()].find((rect) => rect.width > 0 && rect.height > 0);
          if (box) chars.push({ char, top: box.top, bottom: box.bottom });
        }
      }
      const sameRow = (a: { top: number; bottom: number }, b: { top: number; bottom: number }) =>
        Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > Math.min(a.bottom - a.top, b.bottom - b.top) / 2;
      const line = (i: number) => {
        let from = i;
        let to = i;
        while (from > 0 && sameRow(chars[from - 1]!, chars[i]!)) from -= 1;
        while (to < chars.length - 1 && sameRow(chars[to + 1]!, chars[i]!)) to += 1;
        return chars.slice(from, to + 1).map((c) => c.char).join('');
      };
      chars.forEach((c, i) => {
        if (c.char !== SEPARATOR) return;
        const before = chars[i - 1];
        const after = chars[i + 1];
        const where = `«${line(i)}»`;
        if (!before || !sameRow(before, c)) faults.push(`${where} starts with a separator`);
        if (!after || !sameRow(after, c)) faults.push(`${where} ends with a separator`);
        else if (after.char === SEPARATOR) faults.push(`${where} holds two separators in a row`);
      });
    }
    return faults;
  });
}

export interface Pair {
  /** What holds the pair; each match is checked. */
  within: string;
  title: string;
  text: string;
  /** `lines`: on lines of their own; `apart`: beside each other with room between. */
  mode: 'lines' | 'apart';
}

/** Titles that run into their text: on one line box, or joined in the accessible text. */
export async function runOnFaults(page: Page, pairs: readonly Pair[]): Promise<string[]> {
  const faults: string[] = [];
  for (const pair of pairs) {
    const holders = page.locator(pair.within);
    const count = await holders.count();
    if (count === 0) faults.push(`nothing matches ${pair.within}`);
    for (let i = 0; i < count; i += 1) {
      const holder = holders.nth(i);
      const found = await holder.evaluate(
        (element, p) => {
          const title = element.querySelector(p.title);
          const text = element.querySelector(p.text);
          if (!title || !text) return null;
          const a = title.getBoundingClientRect();
          const b = text.getBoundingClientRect();
          const lines = a.bottom <= b.top + 1 || b.bottom <= a.top + 1;
          const gap = Math.max(b.left - a.right, a.left - b.right);
          return { title: title.textContent ?? '', text: text.textContent ?? '', lines, gap };
        },
        { title: pair.title, text: pair.text },
      );
      if (!found) {
        faults.push(`${pair.within} #${i}: no ${pair.title} or ${pair.text}`);
        continue;
      }
      const where = `${pair.within} «${found.title}» / «${found.text}»`;
      if (pair.mode === 'lines' && !found.lines) faults.push(`${where} share a line`);
      if (pair.mode === 'apart' && !found.lines && found.gap < 8) faults.push(`${where} are ${Math.round(found.gap)} px apart`);
      // What assistive technology reads: the two texts with a break between them.
      const spoken = await holder.ariaSnapshot();
      if (spoken.includes(`${found.title.trim()}${found.text.trim()}`)) faults.push(`${where} run together in the accessible text`);
    }
  }
  return faults;
}

export interface SweepChecks {
  /** Run again at each size, after the resize. */
  each?: (page: Page) => Promise<void>;
  /** Checks of this screen besides the shared ones; each fault is a line. */
  checks?: (page: Page) => Promise<string[]>;
  pairs?: readonly Pair[];
  /** Axe at every size, not only at the first (where labels may land on other things). */
  axeEverySize?: boolean;
  /** Axe at every size, and every finding of it counts, whatever its impact. */
  axeAll?: boolean;
}

/**
 * Texts whose colour contrast axe cannot decide by design, and why. Any other
 * text it leaves undecided is a fault: contrast no check would cover.
 */
const UNDECIDED_BY_DESIGN: readonly { within: string; why: string }[] = [
  { within: '.auth-screen', why: 'the sign-in and setup frames paint a glow (a gradient), a stripe and watermarks behind every text' },
  { within: '.upload', why: "the drop zone's amber glow is a gradient; the account menu may drop over it" },
  // Known gaps of the trim view.
  { within: '.trim-handle', why: "a handle's grip is a pseudo-element larger than a quarter of its time label" },
  { within: '.trim-tag', why: "a silenced region's tag lies partly over the waveform; its remove button shows a symbol, not text" },
];

/** Axe's serious findings (`all`: every finding), and the texts whose contrast it could not decide. */
async function axeFaults(page: Page, all = false): Promise<string[]> {
  const { violations, undecided } = await axeFindings(page, all ? undefined : ['serious', 'critical']);
  const excused = await page.evaluate(
    ([items, allowed]) => items.map((item) => allowed.some((within) => document.querySelector(item.target)?.closest(within))),
    [undecided, UNDECIDED_BY_DESIGN.map((entry) => entry.within)] as const,
  );
  return [
    ...violations,
    ...undecided.filter((_, i) => !excused[i]).map((item) => `color-contrast undecided (${item.reason}): ${item.target}`),
  ];
}

/** The next frame after the layout (and what its observers set) has settled. */
export function frames(page: Page): Promise<void> {
  return page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));
}

/** Waits for the next frame and for every transition (bars growing, cards lighting up) to end. */
async function settled(page: Page): Promise<void> {
  await frames(page);
  await page.waitForFunction(() => document.getAnimations().every((animation) => !(animation instanceof CSSTransition)));
}

/**
 * The screen as it stands at each window size: the geometry faults, words
 * broken without need, cut texts without a tooltip, stray separators, the
 * run-on pairs, the screen's own checks, axe's serious findings and the
 * texts whose contrast axe could not decide, each line led by the size. A capture of the whole page at each size is kept in
 * test-results/layout under `name`.
 */
export async function sweep(page: Page, name: string, checks: SweepChecks = {}): Promise<string[]> {
  mkdirSync(SHOTS, { recursive: true });
  const faults: string[] = [];
  for (const [width, height] of WINDOW_SIZES) {
    await page.setViewportSize({ width, height });
    if (checks.each) await checks.each(page);
    await settled(page);
    const at = `${width}×${height}`;
    const found = [
      ...(await layoutFaults(page)),
      ...(await wordBreakFaults(page)),
      ...(await cutTextFaults(page)),
      ...(await separatorFaults(page)),
      ...(await runOnFaults(page, checks.pairs ?? [])),
      ...(checks.checks ? await checks.checks(page) : []),
      ...(width === WINDOW_SIZES[0][0] || checks.axeEverySize || checks.axeAll
        ? (await axeFaults(page, checks.axeAll)).map((fault) => `axe ${fault}`)
        : []),
    ];
    faults.push(...found.map((fault) => `${at}: ${fault}`));
    // The whole page, from its top: fixed and sticky things stand where they do unscrolled.
    await page.evaluate(() => globalThis.scrollTo(0, 0));
    await page.screenshot({ path: join(SHOTS, `${name}-${width}x${height}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: WINDOW_SIZES[0][0], height: WINDOW_SIZES[0][1] });
  return faults;
}

/**
 * The desktop's larger text sizes (GNOME's text scaling factor), which the
 * web view applies by zooming the whole page: the page then lays out in
 * fewer CSS pixels than the window has.
 */
export const TEXT_ZOOMS = [1.25, 1.5, 2] as const;

/** The window sizes at which each text size is looked at: as it opens, and at its minimum. */
export const ZOOMED_WINDOWS = [WINDOW_SIZES[0], WINDOW_SIZES[1]] as const;

/**
 * Page widths in CSS pixels between the narrowest a zoomed window leaves
 * (490 at twice the text size) and the window's minimum, which the zoomed
 * windows above do not meet, and which other window sizes and text sizes give.
 */
const BETWEEN_WIDTHS = [560, 630, 700, 770, 840, 910, 950] as const;

/**
 * The page as the web view lays it out for a text size: a window of
 * `width`×`height` pixels zoomed `zoom` times shows width/zoom ×
 * height/zoom CSS pixels. (Drawn at that size: Chromium places glyphs at
 * the same fractional widths whatever the pixel ratio.)
 */
function zoomTo(page: Page, width: number, height: number, zoom: number): Promise<void> {
  return page.setViewportSize({ width: Math.floor(width / zoom), height: Math.floor(height / zoom) });
}

/**
 * Controls that cannot be reached: one in a part that stays put on the
 * screen (fixed or sticky, such as the rail) lies (partly) above or below
 * the viewport, or one in the page lies beyond the document's scrolling
 * height. Content scrolled away inside a scrolling box is left out.
 */
export function reachFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const faults: string[] = [];
    const height = globalThis.innerHeight;
    const pageHeight = document.documentElement.scrollHeight;
    const slack = 1;
    const controls = 'button,a[href],input,select,textarea,[role="slider"],[role="radio"],[role="switch"],[tabindex="0"]';
    const describe = (element: Element): string => {
      const label = element.getAttribute('aria-label') ?? element.textContent ?? '';
      return `${element.tagName.toLowerCase()} «${label.trim().replace(/\s+/g, ' ').slice(0, 40)}»`;
    };
    for (const element of document.querySelectorAll(controls)) {
      const box = element.getBoundingClientRect();
      if (box.width < 1 || box.height < 1 || element.closest('.sr-only, .skip-link')) continue;
      if (!element.checkVisibility({ visibilityProperty: true })) continue;
      let top = box.top;
      let bottom = box.bottom;
      let pinned = false;
      for (let up: Element | null = element; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (up !== element && /auto|scroll/.test(style.overflowY)) {
          const clip = up.getBoundingClientRect();
          top = Math.max(top, clip.top);
          bottom = Math.min(bottom, clip.bottom);
        }
        if (style.position === 'fixed' || style.position === 'sticky' || up.matches('dialog:modal')) pinned = true;
      }
      if (bottom - top < 1) continue;
      if (pinned) {
        if (top < -slack || bottom > height + slack) faults.push(`${describe(element)} stays at ${Math.round(top)}..${Math.round(bottom)} in a ${height} px high window`);
      } else if (top + globalThis.scrollY < -slack || bottom + globalThis.scrollY > pageHeight + slack) {
        faults.push(`${describe(element)} lies at ${Math.round(top + globalThis.scrollY)}..${Math.round(bottom + globalThis.scrollY)} in a ${pageHeight} px high page`);
      }
    }
    return faults;
  });
}

/**
 * The screen at each text size of TEXT_ZOOMS in each window of
 * ZOOMED_WINDOWS: the geometry faults, the unreachable controls, the cut
 * texts without a tooltip, the stray separators and the screen's own
 * checks, each line led by the window and the zoom; then the geometry faults
 * and unreachable controls at each of BETWEEN_WIDTHS. A capture of each
 * zoomed window is kept in test-results/layout as
 * `name`-zoom<zoom>-<size>.png.
 */
export async function zoomSweep(page: Page, name: string, checks: SweepChecks = {}): Promise<string[]> {
  mkdirSync(SHOTS, { recursive: true });
  const faults: string[] = [];
  try {
    for (const zoom of TEXT_ZOOMS) {
      for (const [width, height] of ZOOMED_WINDOWS) {
        await zoomTo(page, width, height, zoom);
        if (checks.each) await checks.each(page);
        await settled(page);
        const found = [
          ...(await layoutFaults(page)),
          ...(await reachFaults(page)),
          ...(await cutTextFaults(page)),
          ...(await separatorFaults(page)),
          ...(checks.checks ? await checks.checks(page) : []),
        ];
        faults.push(...found.map((fault) => `${width}×${height} at ${zoom}×: ${fault}`));
        await page.evaluate(() => globalThis.scrollTo(0, 0));
        await page.screenshot({ path: join(SHOTS, `${name}-zoom${zoom}-${width}x${height}.png`), fullPage: true });
      }
    }
    for (const width of BETWEEN_WIDTHS) {
      await zoomTo(page, width, 600, 1);
      if (checks.each) await checks.each(page);
      await settled(page);
      const found = [...(await layoutFaults(page)), ...(await reachFaults(page))];
      faults.push(...found.map((fault) => `${width} px wide: ${fault}`));
    }
  } finally {
    await zoomTo(page, WINDOW_SIZES[0][0], WINDOW_SIZES[0][1], 1);
  }
  return faults;
}

/** The Studio's lane waveforms stay within the song's; one on a row of its own spans it. */
export function laneWaveFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const song = document.querySelector('.master-wave')?.getBoundingClientRect();
    if (!song) return ['no song waveform'];
    return [...document.querySelectorAll('.lane-wave')].flatMap((wave) => {
      const box = wave.getBoundingClientRect();
      const inside = box.left >= song.left - 1 && box.right <= song.right + 1;
      const full = box.width < song.width * 0.9 || Math.abs(box.left - song.left) <= 1;
      return inside && full ? [] : [`a lane waveform spans ${Math.round(box.left)}..${Math.round(box.right)}, the song's ${Math.round(song.left)}..${Math.round(song.right)}`];
    });
  });
}

/** A box as the page measures it, brought out of the page. */
export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Two boxes share some area. */
export function meet(a: Box, b: Box): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

/**
 * In trim mode the time ticks under the song waveform stay off what follows
 * them in the panel: the transport row, or where a short window hides it, the
 * next row that shows (the quick mixes); with no row below they end above the
 * panel's bottom edge, clear of the trim bar and the lanes.
 */
export async function tickFaults(page: Page): Promise<string[]> {
  const found = await page.evaluate(() => {
    const box = (element: Element) => {
      const { left, top, right, bottom } = element.getBoundingClientRect();
      return { left, top, right, bottom };
    };
    const panel = document.querySelector('.transport-panel');
    const wave = panel?.querySelector(':scope > .master-wave');
    const ticks = [...document.querySelectorAll('.trim-ticks:not(.trim-ticks-probe) > span')].map((tick) => ({
      text: tick.textContent ?? '',
      box: box(tick),
    }));
    // The first row after the waveform that takes up room; a hidden one has no box.
    let next = wave?.nextElementSibling ?? null;
    while (next && (next.getClientRects().length === 0 || next.getBoundingClientRect().height === 0)) next = next.nextElementSibling;
    return {
      panel: panel ? box(panel) : null,
      ticks,
      next: next ? { name: next.className, box: box(next) } : null,
    };
  });
  const { panel, ticks, next } = found;
  if (!panel || ticks.length === 0) return ['no panel or no ticks'];
  return ticks.flatMap(({ text, box }) => {
    if (next) return meet(box, next.box) ? [`tick «${text}» lies on .${next.name}`] : [];
    return box.bottom > panel.bottom ? [`tick «${text}» ends at ${Math.round(box.bottom)}, below the panel's bottom edge at ${Math.round(panel.bottom)}`] : [];
  });
}
