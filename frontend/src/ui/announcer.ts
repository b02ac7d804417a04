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
// anew with the same text (after a sign-out and sign-in, in another place),
// it is not said again; `markSaid` tells the watcher that a notice's text
// was said, or is no news, before the notice shows.
//
// A screen reader reads the window's accessibility events one after the
// other, and a new screen brings hundreds of them: `announceNow` says its
// texts at once, before the page changes, so that they come first.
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

interface Gathered {
  text: string;
  rank: number;
  /** What the text is news of, for `withdraw`. */
  topic: string | null;
}

let gathered: Gathered[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;
let sink: (text: string) => void = announceInShell;

function flush(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  // A stable sort: texts of one rank keep their order.
  const text = gathered
    .sort((a, b) => a.rank - b.rank)
    .map((entry) => entry.text)
    .join(' ');
  gathered = [];
  if (text !== '') sink(text);
}

function gather(text: string, order: SaidOrder, topic: string | null): boolean {
  const said = text.replace(/\s+/g, ' ').trim();
  if (said === '') return false;
  // The newer news of a topic takes the place of the older not said yet: a
  // state is never said behind one it has made stale (a download paused
  // after its last share, a job's end after its last stage).
  if (topic !== null) gathered = gathered.filter((entry) => entry.topic !== topic);
  if (gathered.some((entry) => entry.text === said)) return false;
  gathered.push({ text: said, rank: RANKS[order], topic });
  return true;
}

/**
 * Says `text` once, together with whatever else is said at the same moment;
 * `topic` names what it is news of: later news of the same topic takes its
 * place while it is not said yet, and `withdraw` can drop it.
 */
export function announce(text: string, order: SaidOrder = 'news', topic: string | null = null): void {
  if (gather(text, order, topic)) timer ??= setTimeout(flush, GATHER_MS);
}

/** Says `texts` now, with whatever was gathered and not said yet, in their order. */
export function announceNow(texts: readonly { text: string; order: SaidOrder; topic?: string | null }[]): void {
  for (const { text, order, topic } of texts) gather(text, order, topic ?? null);
  flush();
}

/** Drops the texts of `topic` not said yet: news that later news made untrue. */
export function withdraw(topic: string): void {
  gathered = gathered.filter((entry) => entry.topic !== topic);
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
// Elements that stand on lines of their own: their texts are words apart.
const BLOCKS = 'address, article, aside, blockquote, dd, div, dl, dt, footer, h1, h2, h3, h4, h5, h6, header, li, ol, p, pre, section, ul, br';

/** The message of an alert or a marked element: its own label, else its text less its controls. */
export function saidText(element: Element): string {
  const label = element.getAttribute('aria-label');
  if (label) return label.trim();
  const parts: string[] = [];
  const walk = (node: Node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) parts.push(child.textContent ?? '');
      else if (child instanceof Element && !child.matches(UNSAID)) {
        const block = child.matches(BLOCKS);
        if (block) parts.push(' ');
        walk(child);
        if (block) parts.push(' ');
      }
    }
  };
  walk(element);
  return parts.join('').replace(/\s+/g, ' ').trim();
}

// What each marked notice said last, by its mark, for the life of the page.
const lastByMark = new Map<string, string>();

/** Records that the notice marked `mark` said `text` (or that `text` is no news): shown with it, it says nothing. */
export function markSaid(mark: string, text: string): void {
  lastByMark.set(mark, text.replace(/\s+/g, ' ').trim());
}

const marked = new WeakMap<object, number>();
let lastMark = 0;

/**
 * A mark for the notice that shows `value` (a state holder's object that
 * stays the same while the notice it stands for does): one value, one mark.
 */
export function markOf(prefix: string, value: object): string {
  let id = marked.get(value);
  if (id === undefined) {
    lastMark += 1;
    id = lastMark;
    marked.set(value, id);
  }
  return `${prefix}-${id}`;
}

function shown(element: Element): boolean {
  return element.isConnected && element.getClientRects().length > 0 && element.closest('[aria-hidden="true"]') === null;
}

const elementTopics = new WeakMap<Element, string>();
let lastTopic = 0;

/** The topic of an unmarked notice's texts: the element that shows them. */
function topicOf(element: Element): string {
  let topic = elementTopics.get(element);
  if (topic === undefined) {
    lastTopic += 1;
    topic = `element:${lastTopic}`;
    elementTopics.set(element, topic);
  }
  return topic;
}

/** Says each alert and marked element of `doc` as it appears or changes, until the returned function is called. */
export function watchAnnounced(doc: Document): () => void {
  // What each element said last; a marked one by its mark, so that the same
  // notice shown in another place (a short window's bar) is not said again.
  const last = new WeakMap<Element, string>();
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
    // A notice's newer text takes the place of its older one not said yet.
    announce(text, 'lead', mark === '' ? topicOf(element) : `notice:${mark}`);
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
