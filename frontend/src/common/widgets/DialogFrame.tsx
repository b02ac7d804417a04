// SPDX-License-Identifier: MIT
import { useEffect, useRef, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import { controlsOf, isTabKey } from '../../ui/focusKeeper';

interface Props {
  /** Added after `kovi-dialog`. */
  className: string;
  /** Id of the caller's heading, which names the dialog. */
  labelledBy: string;
  /**
   * Id of the caller's explanation: a screen reader says it with the
   * dialog's name as the dialog opens (a dialog's text is read only so).
   */
  describedBy?: string;
  /** Runs however the dialog closes; the caller then unmounts it. */
  onClose: () => void;
  children: ReactNode;
}

/** The modal frame of every dialog: a native dialog element shown modally on mount. */
export function DialogFrame({ className, labelledBy, describedBy, onClose, children }: Props) {
  const ref = useRef<HTMLDialogElement>(null);
  const onCloseRef = useRef(onClose);
  useEffect(() => {
    onCloseRef.current = onClose;
  });

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (!dialog.open) dialog.showModal();
    const closed = () => onCloseRef.current();
    dialog.addEventListener('close', closed);
    return () => dialog.removeEventListener('close', closed);
  }, []);

  // A click on the dialog element itself outside its box landed on the backdrop.
  const onClick = (event: MouseEvent<HTMLDialogElement>) => {
    const dialog = ref.current;
    if (!dialog || event.target !== dialog) return;
    const box = dialog.getBoundingClientRect();
    const inside =
      event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) dialog.close();
  };

  // Tab past the last control comes back to the first, and Shift+Tab before
  // the first goes to the last: the web view would otherwise stop once on the
  // page's body, outside the modal dialog, where nothing is said.
  const onKeyDown = (event: KeyboardEvent<HTMLDialogElement>) => {
    const dialog = ref.current;
    if (!isTabKey(event) || event.altKey || event.ctrlKey || event.metaKey || !dialog) return;
    const controls = controlsOf(dialog);
    const first = controls[0];
    const last = controls[controls.length - 1];
    if (!first || !last) return;
    const edge = event.shiftKey ? first : last;
    if (document.activeElement !== edge && dialog.contains(document.activeElement)) return;
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  };

  return (
    <dialog
      ref={ref}
      className={`kovi-dialog ${className}`}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      onClick={onClick}
      onKeyDown={onKeyDown}
    >
      {children}
    </dialog>
  );
}
