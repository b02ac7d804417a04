// SPDX-License-Identifier: MIT
// Where the keyboard focus goes when the element that holds it leaves the
// page: a screen that replaces another, a row taken out of its list, a notice
// or a dialog that closes. One watcher for the whole page follows the focus
// and, when the focused element is removed and the focus has fallen to the
// page, hands it on to what continues the task.
//
// The screens say what continues with marks on their elements:
// - `data-focus-entry`: a screen's heading (focusable by script), or a screen
//   whose first control is its way in. A focus that fell goes there.
// - `data-focus-list` on a list whose children are rows (or controls), with
//   `data-focus-heading` naming the id of the list's heading: a focus that was
//   in a removed row goes to the control at the same place in the next row
//   that has one, else to the heading. `data-focus-before` besides: where
//   no row after has one (the last row went), in the row before it.
//   `data-focus-roving` besides marks a list that is one Tab stop, its rows'
//   controls out of the Tab road.
// - `data-focus-return` on a notice: once it closes, the focus goes back to
//   where it came from, else to the workspace. A dialog does the same without
//   a mark, and when that place is gone too, that place's own rule applies.
// - `data-focus-id` on a control that is made anew when its name changes (a
//   screen reader keeps the name a control had when it first met it): the
//   focus goes to the new control of the same id.
// Tab past the page's last control comes back to its first, and Shift+Tab
// before the first goes to the last: the web view would otherwise stop once
// on the page's body, where Orca says only "grayed".

const CONTROLS = 'a[href], button, input, select, textarea, summary, [tabindex]';
const TEXT_FIELDS =
  'textarea, [contenteditable], input:not([type]), input[type="text"], input[type="email"], input[type="search"], input[type="url"], input[type="tel"], input[type="number"], input[type="password"]';

interface Place {
  element: HTMLElement;
  list: HTMLElement | null;
  /** The row's index among the list's children. */
  row: number;
  /** The element's index among its row's controls. */
  slot: number;
  /** The notice or dialog the element lies in. */
  holder: HTMLElement | null;
  /** Where the focus was before it entered the holder. */
  from: Place | null;
}

function usable(element: Element | null): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    !element.matches(':disabled') &&
    element.getClientRects().length > 0 &&
    element.closest('[inert]') === null &&
    // Of a closed <details>, only its summary shows (Chromium still gives
    // the rest boxes).
    element.closest('details:not([open]) > :not(summary)') === null
  );
}

function tabbable(element: Element): element is HTMLElement {
  return usable(element) && element.tabIndex >= 0;
}

/**
 * A press of the Tab key, with or without Shift. WebKitGTK gives Shift+Tab
 * (GTK's ISO_Left_Tab) the key "Unidentified": only its code says Tab.
 */
export function isTabKey(event: { key: string; code: string }): boolean {
  return event.key === 'Tab' || event.code === 'Tab';
}

/** The controls in `root` that the Tab key reaches, in document order. */
export function controlsOf(root: Element): HTMLElement[] {
  return [...root.querySelectorAll(CONTROLS)].filter(tabbable);
}

/**
 * A row's controls: the row itself where it is one (a list of buttons). In a
 * list that is one Tab stop (`data-focus-roving`, whose arrows move between
 * rows), those the script may focus: only one of them is on the Tab road.
 */
function rowControls(row: Element): HTMLElement[] {
  const pick = row.parentElement?.hasAttribute('data-focus-roving') ? usable : tabbable;
  if (row.matches(CONTROLS) && pick(row)) return [row];
  return [...row.querySelectorAll(CONTROLS)].filter(pick);
}

function placeOf(element: HTMLElement, previous: Place | null): Place {
  const list = element.closest<HTMLElement>('[data-focus-list]');
  let row: Element | null = null;
  if (list) {
    row = element;
    while (row && row.parentElement !== list) row = row.parentElement;
  }
  const holder = element.closest<HTMLElement>('[data-focus-return], dialog');
  const from = holder === null ? null : previous && previous.holder === holder ? previous.from : previous;
  return {
    element,
    list: row ? list : null,
    row: row && list ? [...list.children].indexOf(row) : -1,
    slot: row ? rowControls(row).indexOf(element) : -1,
    holder,
    from,
  };
}

/**
 * The control at the same place in the row that took the removed row's
 * place, else (in a list marked so) in the row before it, else the list's
 * heading.
 */
function inList(place: Place): HTMLElement | null {
  const { list } = place;
  if (!list?.isConnected) return null;
  const rows = [...list.children];
  const from = Math.max(0, place.row);
  const before = list.hasAttribute('data-focus-before') ? rows.slice(0, from).reverse() : [];
  for (const row of [...rows.slice(from), ...before]) {
    const controls = rowControls(row);
    if (controls.length > 0) return controls[Math.min(Math.max(0, place.slot), controls.length - 1)] ?? null;
  }
  const heading = list.dataset.focusHeading ? list.ownerDocument.getElementById(list.dataset.focusHeading) : null;
  return usable(heading) ? heading : null;
}

/** The way into `root`'s screen: its heading, or its first control. */
export function screenEntry(root: ParentNode): HTMLElement | null {
  const marked = root instanceof HTMLElement && root.matches('[data-focus-entry]') ? [root] : [];
  for (const element of [...marked, ...root.querySelectorAll<HTMLElement>('[data-focus-entry]')]) {
    if (!usable(element)) continue;
    if (element.hasAttribute('tabindex')) return element;
    const first = controlsOf(element)[0];
    if (first) return first;
  }
  return null;
}

function entry(doc: Document): HTMLElement | null {
  return screenEntry(doc);
}

/** The control made anew in place of `element`, by its `data-focus-id`. */
function renamed(element: HTMLElement, doc: Document): HTMLElement | null {
  const id = element.dataset.focusId;
  if (!id) return null;
  const twin = doc.querySelector(`[data-focus-id="${CSS.escape(id)}"]`);
  return usable(twin) ? twin : null;
}

function successor(place: Place, doc: Document): HTMLElement | null {
  if (usable(place.element)) return place.element;
  const twin = renamed(place.element, doc);
  if (twin) return twin;
  const { holder, from } = place;
  if (holder?.isConnected) {
    // The holder stays and only the control went: the holder's first control.
    const first = controlsOf(holder)[0];
    if (first) return first;
  }
  if (holder && !(holder instanceof HTMLDialogElement)) {
    if (from && usable(from.element)) return from.element;
    const workspace = doc.getElementById('workspace');
    return usable(workspace) ? workspace : null;
  }
  if (holder) return from ? successor(from, doc) : entry(doc);
  return inList(place) ?? entry(doc);
}

/** Follows the focus on `doc` until the returned function is called. */
export function keepFocus(doc: Document): () => void {
  let place: Place | null = null;

  const onFocus = (event: FocusEvent) => {
    const target = event.target;
    if (!(target instanceof HTMLElement)) return;
    // The focus leaves a text field for a control: the field's caret goes
    // with it. Where the page is read by its caret (WebKitGTK's caret
    // browsing, on with a screen reader), a key the page leaves alone goes
    // to the caret, and a digit pressed on a button was typed into the
    // field left before.
    if (place?.element.matches(TEXT_FIELDS) && place.element !== target && !target.matches(TEXT_FIELDS)) {
      doc.getSelection()?.removeAllRanges();
    }
    place = placeOf(target, place);
  };
  // A pointer press takes over: whatever the focus does next is the user's.
  // Within the notice or dialog that holds the focus, the place it was
  // entered from is still where the focus goes back once it closes.
  const onPointer = (event: Event) => {
    const holder = place?.holder;
    if (place && holder && event.target instanceof Node && holder.contains(event.target)) return;
    place = null;
  };
  const lost = () => {
    const active = doc.activeElement;
    return active === null || active === doc.body || !active.isConnected;
  };
  const observer = new MutationObserver(() => {
    if (!place || place.element.isConnected || !lost()) return;
    const next = successor(place, doc);
    if (!next) return;
    next.focus({ preventScroll: true });
    // A control whole in view (a list that got shorter may have left it at
    // an edge); the workspace, taller than the window, where it stands.
    if (next.id !== 'workspace') next.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });

  // A modal dialog keeps Tab within itself (DialogFrame).
  const onKey = (event: KeyboardEvent) => {
    if (!isTabKey(event) || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const active = doc.activeElement;
    if (!(active instanceof HTMLElement) || active.closest('dialog')) return;
    const controls = controlsOf(doc.body);
    const first = controls[0];
    const last = controls[controls.length - 1];
    if (!first || !last || active !== (event.shiftKey ? first : last)) return;
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  };

  // The window activated again (after another program, a native dialog):
  // Orca says the window, not the control that kept the focus in it; the
  // focus given to it again says it. A text field is made anew instead
  // (freshField.ts).
  const onWindowFocus = () => {
    const active = doc.activeElement;
    if (!(active instanceof HTMLElement) || active === doc.body || active.matches(TEXT_FIELDS)) return;
    active.blur();
    active.focus({ preventScroll: true });
  };

  const view = doc.defaultView;
  doc.addEventListener('focusin', onFocus);
  doc.addEventListener('pointerdown', onPointer, true);
  doc.addEventListener('keydown', onKey);
  view?.addEventListener('focus', onWindowFocus);
  observer.observe(doc.body, { childList: true, subtree: true });
  return () => {
    observer.disconnect();
    doc.removeEventListener('focusin', onFocus);
    doc.removeEventListener('pointerdown', onPointer, true);
    doc.removeEventListener('keydown', onKey);
    view?.removeEventListener('focus', onWindowFocus);
  };
}
