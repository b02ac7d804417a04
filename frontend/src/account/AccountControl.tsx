// SPDX-License-Identifier: MIT
// The account chip at the end of the top bar and its menu with the sign-out.
import { useEffect, useId, useRef, useState, type FocusEvent, type KeyboardEvent } from 'react';
import type { AccountController } from '../controllers/AccountController';
import { useStore } from '../controllers/store';
import { MAKER_HOME_URL } from '../common/config';
import { displayName } from '../common/messages';
import { inDesktopShell, invoke } from '../bridge/shell';
import { Icon } from '../ui/icons';
import { initialsOf } from './initials';

export const ACCOUNT_PAGE_URL = `${MAKER_HOME_URL}/cuenta`;

/** Opens the maker's account page the way every link to the maker's site opens. */
function openAccountPage(): void {
  if (inDesktopShell()) {
    invoke('open_url', { url: ACCOUNT_PAGE_URL }).catch(() => undefined);
  } else {
    globalThis.open?.(ACCOUNT_PAGE_URL, '_blank', 'noopener,noreferrer');
  }
}

export function AccountControl({ account }: { account: AccountController }) {
  const { state, version } = useStore(account);
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const chipRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const menuId = useId();
  const name = displayName(state);
  const initials = initialsOf(state);

  const items = (): HTMLButtonElement[] =>
    [...(menuRef.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];

  useEffect(() => {
    if (!open) return;
    items()[0]?.focus();
    const onPointer = (event: PointerEvent) => {
      if (event.target instanceof Node && rootRef.current?.contains(event.target)) return;
      setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    return () => document.removeEventListener('pointerdown', onPointer);
  }, [open]);

  const onMenuKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const list = items();
    const index = list.findIndex((item) => item === document.activeElement);
    if (event.key === 'Escape') {
      event.preventDefault();
      setOpen(false);
      chipRef.current?.focus();
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      list[(index + step + list.length) % list.length]?.focus();
    }
  };

  // Focus leaving the control (Tab past the menu) closes the menu.
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    const next = event.relatedTarget;
    if (next instanceof Node && !event.currentTarget.contains(next)) setOpen(false);
  };

  return (
    <div className="account-control" ref={rootRef} onBlur={onBlur}>
      {/* Without a popup marker, which WebKit tells as a combo box: the
          expanded state says that it opens its menu. */}
      <button
        ref={chipRef}
        type="button"
        className="account-chip"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => setOpen((was) => !was)}
      >
        <span className="avatar" aria-hidden="true">
          {initials}
        </span>
        <strong className="chip-text">{name}</strong>
        <Icon name="chevron" size={16} />
      </button>
      {open && (
        <div id={menuId} ref={menuRef} className="account-menu" role="menu" aria-label="Tu cuenta" tabIndex={-1} onKeyDown={onMenuKey}>
          <div className="menu-who" role="presentation">
            <span className="avatar large" aria-hidden="true">
              {initials}
            </span>
            <div className="menu-identity">
              <strong>{name}</strong> <small className="menu-email" title={state.email}>
                {state.email ?? ''}
              </small>
            </div>
          </div>
          <hr role="separator" />
          <button type="button" role="menuitem" className="menu-item" onClick={openAccountPage}>
            <Icon name="external" size={18} />
            Mi cuenta en kovidj.com
          </button>
          <button
            type="button"
            role="menuitem"
            className="menu-item"
            onClick={() => {
              // The item goes with the menu; a sign-out that fails keeps
              // the chip, which takes the focus.
              chipRef.current?.focus();
              setOpen(false);
              void account.logout();
            }}
          >
            <Icon name="logout" size={18} />
            Cerrar sesión
          </button>
          <p className="menu-fine sign" role="presentation">
            TRAKO {version !== '' ? version : 'vista previa'}
          </p>
        </div>
      )}
    </div>
  );
}
