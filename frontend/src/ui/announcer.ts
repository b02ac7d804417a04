// SPDX-License-Identifier: MIT
// What the page says to a screen reader by itself: a change the user did not
// ask for with a key (a stage, an end, a failure, a result, a new screen).
// The page's live regions carry it to readers that read them; the desktop's
// own screen reader reads none from this web view, so each text also goes to
// the shell, which says it as a native notification.
//
// Two ways in: `announce` for texts the page composes (stages, milestones,
// screen names), and `watchAnnounced` for what the page shows as an alert or
// marks with `data-announce`: each such element is said when it appears and
// when its text changes, once. A mark with a value names the notice: shown
// anew with the same text, it is not said again.
import { announceInShell } from '../bridge/shell';

/**
 * Texts said within this time go out as one, in order: a screen reader
 * reads a notification's text some time after it appeared, and two in
 * quick succession may be read as the second twice.
 */
export const GATHER_MS = 150;

/**
 * Where a text stands among those said at the same moment: what happened
 * first (signed in, a job's end, a failure), then the screen it brought,
 * then the rest (a stage under way) in the order they came.
 */
export type SaidOrder = 'lead' | 'screen' | 'news';
const RANKS: Record<SaidOrder, number> = { lead: 0, screen: 1, news: 2 };

let gathered: { text: string; rank: number }[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;
let sink: (text: string) => void = announceInShell;

function flush(): void {
  timer = null;
  // A stable sort: texts of one rank keep their order.
  const text = gathered
    .sort((a, b) => a.rank - b.rank)
    .map((entry) => entry.text)
    .join(' ');
  gathered = [];
  if (text !== '') sink(text);
}

/** Says `text` once, together with whatever else is said at the same moment. */
export function announce(text: string, order: SaidOrder = 'news'): void {
  const said = text.replace(/\s+/g, ' ').trim();
  if (said === '' || gathered.some((entry) => entry.text === said)) return;
  gathered.push({ text: said, rank: RANKS[order] });
  timer ??= setTimeout(flush, GATHER_MS);
}

/** Where the gathered texts go (the shell by default); for tests. */
export function announceTo(next: (text: string) => void): () => void {
  const before = sink;
  sink = next;
  return () => {
    sink = before;
  };
}

const SAID = '[role="alert"], [data-announce]';
// Parts of an alert that are not its message: its buttons, the details and
// codes kept for a report, and what is hidden from assistive technology.
const UNSAID = 'button, details, [data-unsaid], [aria-hidden="true"], svg';

/** The message of an alert or a marked element: its own label, else its text less its controls. */
export function saidText(element: Element): string {
  const label = element.getAttribute('aria-label');
  if (label) return label.trim();
  const parts: string[] = [];
  const walk = (node: Node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) parts.push(child.textContent ?? '');
      else if (child instanceof Element && !child.matches(UNSAID)) walk(child);
    }
  };
  walk(element);
  return parts.join('').replace(/\s+/g, ' ').trim();
}

function shown(element: Element): boolean {
  return element.isConnected && element.getClientRects().length > 0 && element.closest('[aria-hidden="true"]') === null;
}

/** Says each alert and marked element of `doc` as it appears or changes, until the returned function is called. */
export function watchAnnounced(doc: Document): () => void {
  // What each element said last; a marked one by its mark, so that the same
  // notice shown in another place (a short window's bar) is not said again.
  const last = new WeakMap<Element, string>();
  const lastByMark = new Map<string, string>();
  const consider = (element: Element) => {
    // One inside another (a marked notice holding an alert) is said by the outer one.
    if (element.parentElement?.closest(SAID)) return;
    if (!shown(element)) return;
    const text = saidText(element);
    const mark = element.getAttribute('data-announce') ?? '';
    const before = mark === '' ? last.get(element) : lastByMark.get(mark);
    if (text === '' || before === text) return;
    if (mark === '') last.set(element, text);
    else lastByMark.set(mark, text);
    announce(text, 'lead');
  };
  const observer = new MutationObserver((records) => {
    const touched = new Set<Element>();
    for (const record of records) {
      const target = record.target instanceof Element ? record.target : record.target.parentElement;
      const holder = target?.closest(SAID);
      if (holder) touched.add(holder);
      for (const node of record.addedNodes) {
        if (!(node instanceof Element)) continue;
        if (node.matches(SAID)) touched.add(node);
        for (const inner of node.querySelectorAll(SAID)) touched.add(inner);
      }
    }
    touched.forEach(consider);
  });
  doc.querySelectorAll(SAID).forEach(consider);
  observer.observe(doc.body, { childList: true, subtree: true, characterData: true });
  return () => observer.disconnect();
}
