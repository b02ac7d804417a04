// SPDX-License-Identifier: MIT
// The one door the controllers use to reach the native side: typed commands and
// events, the open dialog, files dropped on the window and the app version. In
// the app it is a thin adapter over the shell's page-side object; tests and the
// browser preview hand the controllers another implementation.
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from './ipc';
import { SHELL_GLOBAL, errorText, NOT_IN_SHELL } from './shell';

export type Unlisten = () => void;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
  /** Where the dialog opens; a shell that does not know the member ignores it. */
  defaultPath?: string;
}

export type DragDropKind = 'enter' | 'over' | 'drop' | 'leave';

export interface DragDropEvent {
  type: DragDropKind;
  paths: string[];
  /** On a drop: why some files are not among the paths (their names are not UTF-8), as a sentence. */
  refused?: string;
}

type ArgsParam<C extends CommandName> =
  keyof CommandArgs<C> extends never ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

export interface Backend {
  /** The page runs inside the desktop application (fixed for the page's life). */
  readonly desktop: boolean;
  /** Rejects with the command's error text. */
  invoke<C extends CommandName>(command: C, ...args: ArgsParam<C>): Promise<CommandResult<C>>;
  /** Resolves with the function that unsubscribes; rejects with an error text. */
  listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<Unlisten>;
  /** The chosen path or paths, or null when the user closed the dialog. */
  openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
  onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten>;
  appVersion(): Promise<string>;
}

/** The shell's page-side object as the page finds it: JSON in, JSON out. */
export interface RawShell {
  invoke(command: string, args: Readonly<Record<string, unknown>>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  openDialog?(options: OpenDialogOptions): Promise<unknown>;
  appVersion?(): Promise<unknown>;
  onDragDrop?(handler: (event: unknown) => void): Promise<() => void>;
}

type Host = { [SHELL_GLOBAL]?: RawShell };

function rawShell(): RawShell | undefined {
  return (globalThis as Host)[SHELL_GLOBAL];
}

const DRAG_KINDS: readonly string[] = ['enter', 'over', 'drop', 'leave'];

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A drag-and-drop payload, or null when it has another shape. */
export function readDragDrop(value: unknown): DragDropEvent | null {
  if (!isRecord(value) || typeof value.type !== 'string' || !DRAG_KINDS.includes(value.type)) return null;
  const paths = Array.isArray(value.paths) ? value.paths.filter((p): p is string => typeof p === 'string') : [];
  const event: DragDropEvent = { type: value.type as DragDropKind, paths };
  if (typeof value.refused === 'string' && value.refused !== '') event.refused = value.refused;
  return event;
}

function readChosen(value: unknown): string | string[] | null {
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.filter((p): p is string => typeof p === 'string');
  return null;
}

async function call<T>(run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (reason) {
    throw errorText(reason);
  }
}

/**
 * The backend over a shell object (the global one by default). Without a shell
 * the page is a browser preview: `desktop` is false and every call rejects.
 */
export function shellBackend(shell: RawShell | undefined = rawShell()): Backend {
  const need = (): RawShell => {
    if (!shell) throw NOT_IN_SHELL;
    return shell;
  };
  return {
    desktop: shell !== undefined,
    invoke: <C extends CommandName>(command: C, ...args: ArgsParam<C>) =>
      // The reply is JSON the native command table produced for this command.
      call(() => need().invoke(command, args[0] ?? {}) as Promise<CommandResult<C>>),
    listen: <E extends EventName>(event: E, handler: (payload: Events[E]) => void) =>
      call(() => need().listen(event, (payload) => handler(payload as Events[E]))),
    openDialog: (options) =>
      call(async () => {
        const target = need();
        if (!target.openDialog) throw 'El diálogo de archivos no está disponible.';
        return readChosen(await target.openDialog(options));
      }),
    onDragDrop: (handler) =>
      call(async () => {
        const target = need();
        if (!target.onDragDrop) throw 'Arrastrar archivos no está disponible.';
        return target.onDragDrop((payload) => {
          const event = readDragDrop(payload);
          if (event) handler(event);
        });
      }),
    appVersion: () =>
      call(async () => {
        const target = need();
        const version = target.appVersion ? await target.appVersion() : '';
        return typeof version === 'string' ? version : '';
      }),
  };
}
