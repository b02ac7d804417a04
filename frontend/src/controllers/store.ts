// SPDX-License-Identifier: MIT
// The base of every state holder: an immutable snapshot replaced on each
// change, subscribers told after it, and disposal that stops everything.
import { useSyncExternalStore } from 'react';

export type Listener = () => void;

/** A value or the error text of a failed call: what value-returning actions hand back. */
export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

export abstract class Store<S extends object> {
  private snapshot: S;
  private readonly listeners = new Set<Listener>();
  private readonly cleanups: (() => void)[] = [];
  protected disposed = false;

  protected constructor(initial: S) {
    this.snapshot = initial;
  }

  readonly getState = (): S => this.snapshot;

  readonly subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Replaces the snapshot; subscribers are told even when one of them fails. */
  protected publish(next: S): void {
    if (this.disposed) return;
    this.snapshot = next;
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch {
        // A failing view must not stop the others or the state holder.
      }
    }
  }

  /** Runs on dispose. */
  protected onDispose(cleanup: () => void): void {
    if (this.disposed) {
      cleanup();
      return;
    }
    this.cleanups.push(cleanup);
  }

  /**
   * Keeps a subscription that resolves later; one that resolves after
   * disposal is released at once.
   */
  protected hold(subscription: Promise<() => void>, onFailure?: (error: string) => void): Promise<boolean> {
    return subscription.then(
      (release) => {
        this.onDispose(release);
        return true;
      },
      (reason: unknown) => {
        if (!this.disposed) onFailure?.(typeof reason === 'string' ? reason : String(reason));
        return false;
      },
    );
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.listeners.clear();
    for (const cleanup of this.cleanups.splice(0)) {
      try {
        cleanup();
      } catch {
        // Releasing is best effort.
      }
    }
  }
}

export interface Subscribable<S> {
  getState(): S;
  subscribe(listener: Listener): () => void;
}

/** The current snapshot of a state holder, re-rendering on each change. */
export function useStore<S>(store: Subscribable<S>): S {
  return useSyncExternalStore(store.subscribe, store.getState, store.getState);
}
