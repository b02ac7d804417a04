// SPDX-License-Identifier: MIT
// Window focus and document visibility, as the state holders follow them.
import { windowInView } from '../common/messages';

export type ViewChange = 'focus' | 'visibility';

export interface WindowView {
  /** The document is visible and has the input focus. */
  inView(): boolean;
  /** Calls back when the window gains focus or the document's visibility changes. */
  onChange(listener: (change: ViewChange) => void): () => void;
}

/** The page's own window and document; nothing to follow where there is none. */
export function documentView(): WindowView {
  return {
    inView: () => windowInView(),
    onChange: (listener) => {
      const win = globalThis.window;
      const doc = globalThis.document;
      if (!win || !doc) return () => undefined;
      const onFocus = () => listener('focus');
      const onVisibility = () => listener('visibility');
      win.addEventListener('focus', onFocus);
      doc.addEventListener('visibilitychange', onVisibility);
      return () => {
        win.removeEventListener('focus', onFocus);
        doc.removeEventListener('visibilitychange', onVisibility);
      };
    },
  };
}

/** A window whose focus a test moves by hand. */
export class FakeView implements WindowView {
  visible = true;
  private readonly listeners = new Set<(change: ViewChange) => void>();

  inView(): boolean {
    return this.visible;
  }

  onChange(listener: (change: ViewChange) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  fire(change: ViewChange, visible = this.visible): void {
    this.visible = visible;
    for (const listener of [...this.listeners]) listener(change);
  }
}
