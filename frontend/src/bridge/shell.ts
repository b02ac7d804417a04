// SPDX-License-Identifier: MIT
// The only code that touches the desktop shell's page-side interface. The shell
// injects one global object before the page's scripts run; its presence is how
// the page knows it runs in the desktop application and not in a browser.
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from './ipc';

/** A file-type filter of the open dialog: a name and extensions without the dot. */
export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** Options of the open dialog. */
export interface OpenDialogOptions {
  /** Pick folders rather than files. */
  directory?: boolean;
  /** Allow several; the answer is then an array. */
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

/** One phase of files dragged onto the window; paths come with enter and drop. */
export interface DragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
  /** On a drop: why some files are not among the paths (their names are not UTF-8), as a sentence. */
  refused?: string;
}

/** A newer release the self-updater found, and the version that runs now. */
export interface ShellUpdate {
  version: string;
  currentVersion: string;
}

/** One step of a download-and-install: start (with the size when known), each chunk, finish. */
export type UpdateDownloadEvent =
  | { event: 'start'; contentLength?: number | null }
  | { event: 'progress'; chunkLength: number }
  | { event: 'finish' };

/** A download step as the shell's updater reports it. */
export type ShellDownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** The page's form of a step the shell reported; null for one it does not know. */
export function fromShellEvent(raw: unknown): UpdateDownloadEvent | null {
  if (typeof raw !== 'object' || raw === null) return null;
  const { event, data } = raw as { event?: unknown; data?: Record<string, unknown> };
  if (event === 'Started') {
    const length = data?.contentLength;
    return { event: 'start', contentLength: typeof length === 'number' ? length : null };
  }
  if (event === 'Progress') {
    const chunk = data?.chunkLength;
    return { event: 'progress', chunkLength: typeof chunk === 'number' ? chunk : 0 };
  }
  if (event === 'Finished') return { event: 'finish' };
  return null;
}

/** The page's step as the shell reports it (for stand-ins of the shell). */
export function toShellEvent(event: UpdateDownloadEvent): ShellDownloadEvent {
  if (event.event === 'start') return { event: 'Started', data: { contentLength: event.contentLength ?? null } };
  if (event.event === 'progress') return { event: 'Progress', data: { chunkLength: event.chunkLength } };
  return { event: 'Finished' };
}

/** The shell's self-updater (release manifest, signed archive, install in place). */
export interface ShellUpdater {
  /** The newer release of the update service, or null when there is none. */
  check(): Promise<ShellUpdate | null>;
  /** Downloads and installs the release the last check found, reporting each step. */
  downloadAndInstall(onEvent: (event: ShellDownloadEvent) => void): Promise<void>;
  /** Whether the system's package manager installed the program (and updates it): its files are not the user's to replace. */
  systemPackage(): Promise<boolean>;
}

/** What the shell puts on the page. Replies and event payloads are JSON. */
export interface PageShell {
  /** Runs a named command; rejects with the command's error text. */
  invoke(command: string, args: Readonly<Record<string, unknown>>): Promise<unknown>;
  /** Subscribes to a named event; resolves with the function that unsubscribes. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

/** The whole page-side interface of the desktop shell. */
export interface DesktopShell extends PageShell {
  /** The open dialog: a path, an array of paths (multiple), or null when cancelled. */
  openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
  /** The application's version ("0.2.2"). */
  appVersion(): Promise<string>;
  /** Ends this run and starts the application again. */
  restart(): Promise<void>;
  /** The self-updater; absent where the installation cannot update itself. */
  updater?: ShellUpdater;
  /** Subscribes to files dragged onto the window; resolves with the function that unsubscribes. */
  onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void>;
  /** The asset-protocol address of a local file (readable once the native side allowed it). */
  assetUrl(path: string): string;
  /** Says a text once to a screen reader, as a notification of the desktop; absent in older shells. */
  announce?(text: string): Promise<void>;
}

export const SHELL_GLOBAL = '__TRAKO_KOVI_SHELL__';

type ShellHost = { [SHELL_GLOBAL]?: DesktopShell };

function shell(): DesktopShell | undefined {
  return (globalThis as ShellHost)[SHELL_GLOBAL];
}

/** Whether the page runs inside the desktop shell (fixed for the page's life). */
export function inDesktopShell(): boolean {
  return shell() !== undefined;
}

/** Hands a text to the shell's screen-reader announcement; nothing outside the shell. */
export function announceInShell(text: string): void {
  shell()
    ?.announce?.(text)
    .catch(() => undefined);
}

/** The text of a rejected call: the shell rejects with the command's error string. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'object' && reason !== null && 'message' in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export const NOT_IN_SHELL = 'La aplicación de escritorio no está disponible.';

type ArgsParam<C extends CommandName> =
  keyof CommandArgs<C> extends never ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

/** Runs a command; rejects with its error text (a string) on failure. */
export async function invoke<C extends CommandName>(command: C, ...rest: ArgsParam<C>): Promise<CommandResult<C>> {
  const target = shell();
  if (!target) throw NOT_IN_SHELL;
  try {
    // The reply is JSON the native command table produced for this command.
    return (await target.invoke(command, rest[0] ?? {})) as CommandResult<C>;
  } catch (reason) {
    throw errorText(reason);
  }
}

export type Unlisten = () => void;

/** Subscribes to an event; rejects with an error text when the shell refuses. */
export async function listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<Unlisten> {
  const target = shell();
  if (!target) throw NOT_IN_SHELL;
  try {
    return await target.listen(event, (payload) => handler(payload as Events[E]));
  } catch (reason) {
    throw errorText(reason);
  }
}

/** The shell's self-updater; rejects when the page has none. */
export function shellUpdater(): ShellUpdater {
  const target = shell();
  if (!target) throw NOT_IN_SHELL;
  if (!target.updater) throw 'Las actualizaciones no están disponibles en esta instalación.';
  return target.updater;
}

/** Starts the application again; rejects with an error text. */
export async function restartApp(): Promise<void> {
  const target = shell();
  if (!target) throw NOT_IN_SHELL;
  try {
    await target.restart();
  } catch (reason) {
    throw errorText(reason);
  }
}
