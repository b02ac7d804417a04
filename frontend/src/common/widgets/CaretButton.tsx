// SPDX-License-Identifier: MIT
import { forwardRef, useEffect, type HTMLAttributes, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';

export interface CaretButtonProps extends Omit<HTMLAttributes<HTMLSpanElement>, 'onClick' | 'role'> {
  /** Pressed: by a click, Enter or Space. Called also while `unavailable` (the caller says why it does nothing). */
  onClick: (event: MouseEvent<HTMLSpanElement>) => void;
  /** Shown as unavailable (`aria-disabled`); it keeps the focus. */
  unavailable?: boolean;
  children: ReactNode;
}

/** The node the page's caret stood at, when the page last moved it. */
let caretAt: Node | null = null;
/** The button the script put the caret in, with the focus; null once the caret moved on. */
let placedIn: Node | null = null;
let mounted = 0;

/**
 * The caret at the start of `control`'s text, put there by the script that
 * focuses it: where the page is read by its caret, a screen reader's browse
 * keys go on from there. The news of that move comes later, maybe after the
 * user's next key took the focus on (Tab out of a list): it moves nothing.
 */
export function caretInto(control: HTMLElement): void {
  const selection = document.getSelection();
  if (!selection || !control.firstChild) return;
  selection.collapse(control, 0);
  placedIn = control;
}

/**
 * The caret put in a CaretButton's text gives it the focus: where the page is
 * read by its caret (WebKitGTK's caret browsing, on with a screen reader),
 * that is a screen reader's browse key landing on the button. WebKitGTK
 * gives the focus only to a link the caret enters, and takes it from
 * anything else. A caret that moved because the node it stood at left the
 * page (a row removed, a dialog closed) moved by no one's doing: it gives
 * nothing.
 */
function followCaret(): void {
  const selection = document.getSelection();
  const node = selection?.isCollapsed ? selection.anchorNode : null;
  const moved = caretAt === null || caretAt.isConnected;
  caretAt = node;
  const placed = node !== null && node === placedIn && selection?.anchorOffset === 0;
  if (!placed) placedIn = null;
  if (placed || !moved || !node) return;
  const element = node instanceof Element ? node : node.parentElement;
  const button = element?.closest<HTMLElement>('.caret-button');
  if (button && button !== document.activeElement && button.getAttribute('tabindex') !== null) {
    button.focus({ preventScroll: true });
  }
}

/**
 * A button whose text the page's caret can stand in. WebKitGTK gives a
 * native <button> no text of its own to a screen reader: Orca's browse keys
 * (B, the next button) name it but cannot put the caret in it, the focus
 * stays where it was, and Return or Space pressed next goes elsewhere. The
 * caret lands in this one, the focus follows it, and Return and Space press
 * it as they press a native button. Its box must keep its text inline (no
 * flex or grid display): a box of boxes has no text either.
 */
export const CaretButton = forwardRef<HTMLSpanElement, CaretButtonProps>(function CaretButton(
  { onClick, unavailable = false, className, tabIndex = 0, onKeyDown, onKeyUp, children, ...rest },
  ref,
) {
  useEffect(() => {
    if (mounted++ === 0) document.addEventListener('selectionchange', followCaret);
    return () => {
      if (--mounted === 0) document.removeEventListener('selectionchange', followCaret);
    };
  }, []);
  const keyDown = (event: KeyboardEvent<HTMLSpanElement>) => {
    onKeyDown?.(event);
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      event.currentTarget.click();
    } else if (event.key === ' ') {
      // As a native button: pressed when the key comes up; meanwhile the
      // page neither scrolls nor moves its caret.
      event.preventDefault();
    }
  };
  const keyUp = (event: KeyboardEvent<HTMLSpanElement>) => {
    onKeyUp?.(event);
    if (event.defaultPrevented || event.key !== ' ') return;
    event.preventDefault();
    event.currentTarget.click();
  };
  return (
    <span
      {...rest}
      ref={ref}
      role="button"
      tabIndex={tabIndex}
      aria-disabled={unavailable || undefined}
      className={className ? `${className} caret-button` : 'caret-button'}
      onClick={onClick}
      onKeyDown={keyDown}
      onKeyUp={keyUp}
    >
      {children}
    </span>
  );
});
