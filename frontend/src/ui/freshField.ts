// SPDX-License-Identifier: MIT
// A text field made anew each time the keyboard focus comes back to it.
// Orca keeps the text field it last read in as its reading place, and
// ignores the focus coming back to that same field (Shift+Tab from the next
// control, Tab wrapping round a dialog, the window activated again): it says
// nothing and stays in its browse mode, where letters are its own navigation
// keys and never reach the field. A field made anew is another object to it,
// so it says the field and lets the letters through. The new field takes
// the text, and the caret where the old one had it.
//
// It is made anew as the focus comes back, not as it leaves: Orca still
// reads the field it leaves while it says the next control, and says nothing
// of that control when the field has gone meanwhile.
import { useCallback, useRef, useState, type MutableRefObject } from 'react';

type Field = HTMLInputElement | HTMLTextAreaElement;

export interface FreshField {
  /** The field's key: it changes when the focus comes back to it. */
  key: number;
  ref: (element: Field | null) => void;
  onBlur: () => void;
  onFocus: () => void;
  onPointerDown: () => void;
}

/** `outer`, when given, is kept pointing at the current field. */
export function useFreshField(outer?: MutableRefObject<Field | null>): FreshField {
  const [key, setKey] = useState(0);
  const field = useRef<Field | null>(null);
  const caret = useRef<[number, number] | null>(null);
  // The focus left the field (for another control or another window).
  const left = useRef(false);
  // A pointer put the focus there: no screen reader's place to mend.
  const pointer = useRef(false);
  const refocus = useRef(false);

  const ref = useCallback(
    (element: Field | null) => {
      field.current = element;
      if (outer) outer.current = element;
      if (element && refocus.current) {
        refocus.current = false;
        element.focus();
      }
    },
    [outer],
  );

  const onBlur = useCallback(() => {
    const element = field.current;
    left.current = true;
    pointer.current = false;
    if (element && element.selectionStart !== null && element.selectionEnd !== null) {
      caret.current = [element.selectionStart, element.selectionEnd];
    }
  }, []);

  const onFocus = useCallback(() => {
    const element = field.current;
    if (!element) return;
    if (left.current && !pointer.current) {
      left.current = false;
      refocus.current = true;
      setKey((k) => k + 1);
      return;
    }
    left.current = false;
    pointer.current = false;
    const kept = caret.current;
    caret.current = null;
    if (kept && element.selectionStart !== null) element.setSelectionRange(...kept);
  }, []);

  const onPointerDown = useCallback(() => {
    pointer.current = true;
  }, []);

  return { key, ref, onBlur, onFocus, onPointerDown };
}
