// SPDX-License-Identifier: MIT
import { displayName } from '../common/messages';
import type { AccountState } from '../bridge/ipc';

/** Up to two initials of the display name: "dj_mario-vega" gives "DM"; "?" without a name. */
export function initialsOf(account: Pick<AccountState, 'djName' | 'email'> | null | undefined): string {
  const pieces = displayName(account)
    .split(/[\s._-]+/u)
    .filter((piece) => piece !== '');
  if (pieces.length === 0) return '?';
  return pieces
    .slice(0, 2)
    .map((piece) => String.fromCodePoint(piece.codePointAt(0) as number).toLocaleUpperCase('es'))
    .join('');
}
