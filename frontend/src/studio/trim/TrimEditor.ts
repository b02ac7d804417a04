// SPDX-License-Identifier: MIT
// The Studio session's trim editor: the trim state with its undo history,
// bound to one stems map and cleared when another map replaces it.
import type { Span } from '../../bridge/ipc';
import {
  INITIAL_EDITOR,
  addSilence,
  canUndo,
  removeSilence,
  resetTrim,
  setEnd,
  setStart,
  settle,
  undoTrim,
  type TrimEditorState,
  type TrimState,
} from './trim';

export class TrimEditor {
  private editor: TrimEditorState = INITIAL_EDITOR;
  private stems: Readonly<Record<string, string>>;
  private readonly listeners = new Set<() => void>();

  constructor(stems: Readonly<Record<string, string>>) {
    this.stems = stems;
  }

  get state(): TrimState {
    return this.editor.state;
  }

  get canUndo(): boolean {
    return canUndo(this.editor);
  }

  /** The whole editing state, for views that show the history. */
  get editing(): TrimEditorState {
    return this.editor;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** Another stems map (a new session, result or song) starts from nothing. */
  bind(stems: Readonly<Record<string, string>>): void {
    if (stems === this.stems) return;
    this.stems = stems;
    this.update(INITIAL_EDITOR);
  }

  setStart(time: number, duration: number, transient = false): void {
    this.update(setStart(this.editor, time, duration, transient));
  }

  setEnd(time: number, duration: number, transient = false): void {
    this.update(setEnd(this.editor, time, duration, transient));
  }

  settle(): void {
    this.update(settle(this.editor));
  }

  addSilence(stem: string, span: Span): void {
    this.update(addSilence(this.editor, stem, span));
  }

  removeSilence(stem: string, index: number): void {
    this.update(removeSilence(this.editor, stem, index));
  }

  reset(): void {
    this.update(resetTrim(this.editor));
  }

  undo(): void {
    this.update(undoTrim(this.editor));
  }

  private update(next: TrimEditorState): void {
    if (next === this.editor) return;
    this.editor = next;
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch {
        // One failing view must not stop the others.
      }
    }
  }
}
