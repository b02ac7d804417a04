// SPDX-License-Identifier: MIT
// The only code that touches the desktop shell's page-side interface. The shell
// injects one global object before the page's scripts run; its presence is how
// the page knows it runs in the desktop application and not in a browser.
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from './ipc';

/** What the shell puts on the page. Replies and event payloads are JSON. */
export interface PageShell {
  /** Runs a named command; rejects with the command's error text. */
  invoke(command: string, args: Readonly<Record<string, unknown>>): Promise<unknown>;
  /** Subscribes to a named event; resolves with the function that unsubscribes. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export const SHELL_GLOBAL = '__TRAKO_KOVI_SHELL__';

type ShellHost = { [SHELL_GLOBAL]?: PageShell };

function shell(): PageShell | undefined {
  return (globalThis as ShellHost)[SHELL_GLOBAL];
}

/** Whether the page runs inside the desktop shell (fixed for the page's life). */
export function inDesktopShell(): boolean {
  return shell() !== undefined;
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
