// SPDX-License-Identifier: MIT
import { Icon } from '../ui/icons';

/** "Pedido por …" with the sparkle mark; used by the assistant cards and the history. */
export function RequesterChip({ text }: { text: string }) {
  return (
    <span className="ai-chip">
      <Icon name="sparkle" size={13} />
      {text}
    </span>
  );
}
