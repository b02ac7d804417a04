// SPDX-License-Identifier: MIT
// A stand-in of the shell's page-side object for tests and the test page: it
// records every call, answers from scripted replies and sends events, drops and
// dialog answers when told to. Nothing here reaches a native side.
import { sessionFolderKey } from '../storage/storage';
import type { Commands, HistoryEntry } from './ipc';
import type { OpenDialogOptions, RawShell } from './port';
import { toShellEvent, type ShellUpdate, type ShellUpdater, type UpdateDownloadEvent } from './shell';

export type Responder = (args: Record<string, unknown>) => unknown;

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

export interface Deferred {
  resolve(value?: unknown): void;
  reject(reason: unknown): void;
  /** Whether the call it stands for has been made. */
  readonly called: boolean;
}

type Handler = (payload: unknown) => void;

export class FakeShell implements RawShell {
  readonly calls: RecordedCall[] = [];
  readonly dialogs: OpenDialogOptions[] = [];
  /** What `appVersion` answers; an Error rejects with its message. */
  version: string | Error = '0.2.2';
  /** What the self-updater's check answers; an Error rejects with its message. */
  update: ShellUpdate | null | Error = null;
  /** Whether the self-updater says the system's package manager installed the program. */
  systemPackage = false;
  /** The steps a download-and-install reports, in order. */
  updateEvents: UpdateDownloadEvent[] = [{ event: 'start', contentLength: 1000 }, { event: 'progress', chunkLength: 1000 }, { event: 'finish' }];
  /** A download-and-install rejects with this text after its steps. */
  installFailure: string | null = null;
  /** A download-and-install waits after its steps until this is called. */
  holdInstall = false;
  updateChecks = 0;
  installs = 0;
  restarts = 0;
  private releaseInstall: (() => void) | null = null;

  private readonly replies = new Map<string, Responder>();
  private readonly queued = new Map<string, Responder[]>();
  private readonly handlers = new Map<string, Set<Handler>>();
  private readonly dropHandlers = new Set<Handler>();
  private readonly listenFailures = new Map<string, string>();
  private dropFailure: string | null = null;
  private dialogAnswer: (options: OpenDialogOptions) => unknown = () => null;

  /** Every call of `command` answers `value` (a responder is called with the arguments). */
  reply(command: string, value: unknown): this {
    this.replies.set(command, typeof value === 'function' ? (value as Responder) : () => value);
    return this;
  }

  /**
   * `list_jobs` answers from `entries` as the native side does: newest
   * first (equal times by folder), after `after`, without the `hidden`
   * folders, `limit` at most (200 when none is named); with `withStatus`,
   * as {entries, notAnswering, putBack}, naming the `silent` folders and
   * saying `putBack` once.
   */
  history(entries: readonly HistoryEntry[], silent: readonly string[] = [], putBack: readonly string[] = []): this {
    let told = [...putBack];
    const order = [...entries].sort((a, b) => b.createdAt - a.createdAt || (a.dir < b.dir ? -1 : a.dir > b.dir ? 1 : 0));
    return this.reply('list_jobs', (raw: Record<string, unknown>) => {
      const args = raw as unknown as Commands['list_jobs']['args'];
      const hidden = new Set((args.hidden ?? []).map(sessionFolderKey).filter((key) => key !== ''));
      const after = args.after;
      const page: HistoryEntry[] = [];
      for (const entry of order) {
        if (page.length >= (args.limit ?? 200)) break;
        if (after && (entry.createdAt > after.createdAt || (entry.createdAt === after.createdAt && entry.dir <= after.dir))) continue;
        if (!hidden.has(sessionFolderKey(entry.dir))) page.push(entry);
      }
      if (!args.withStatus) return page;
      const listing = { entries: page, notAnswering: [...silent], putBack: told };
      told = [];
      return listing;
    });
  }

  /** Every call of `command` rejects with `text`. */
  fail(command: string, text: string): this {
    this.replies.set(command, () => Promise.reject(text));
    return this;
  }

  /** The next call of `command` answers `value`, before any standing reply. */
  next(command: string, value: unknown): this {
    const list = this.queued.get(command) ?? [];
    list.push(typeof value === 'function' ? (value as Responder) : () => value);
    this.queued.set(command, list);
    return this;
  }

  /** The next call of `command` waits until the test settles it. */
  defer(command: string): Deferred {
    let settle: { resolve: (v: unknown) => void; reject: (r: unknown) => void } | null = null;
    let called = false;
    const promise = new Promise<unknown>((resolve, reject) => {
      settle = { resolve, reject };
    });
    this.next(command, () => {
      called = true;
      return promise;
    });
    return {
      resolve: (value) => settle?.resolve(value ?? null),
      reject: (reason) => settle?.reject(reason),
      get called() {
        return called;
      },
    };
  }

  readonly updater: ShellUpdater = {
    check: () => {
      this.updateChecks += 1;
      const answer = this.update;
      return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer);
    },
    systemPackage: () => Promise.resolve(this.systemPackage),
    downloadAndInstall: async (onEvent) => {
      this.installs += 1;
      for (const event of this.updateEvents) onEvent(toShellEvent(event));
      if (this.holdInstall) await new Promise<void>((resolve) => (this.releaseInstall = resolve));
      if (this.installFailure !== null) throw this.installFailure;
    },
  };

  /** Lets a held download-and-install end. */
  finishInstall(): void {
    this.releaseInstall?.();
    this.releaseInstall = null;
  }

  restart(): Promise<void> {
    this.restarts += 1;
    return Promise.resolve();
  }

  invoke(command: string, args: Readonly<Record<string, unknown>>): Promise<unknown> {
    const copy = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    this.calls.push({ command, args: copy });
    const queue = this.queued.get(command);
    const responder = queue && queue.length > 0 ? queue.shift() : this.replies.get(command);
    try {
      return Promise.resolve(responder ? responder(copy) : null);
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  /** The arguments of each call of `command`, in order. */
  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  count(command: string): number {
    return this.callsOf(command).length;
  }

  failListen(event: string, text: string): this {
    this.listenFailures.set(event, text);
    return this;
  }

  listen(event: string, handler: Handler): Promise<() => void> {
    const failure = this.listenFailures.get(event);
    if (failure !== undefined) return Promise.reject(failure);
    const set = this.handlers.get(event) ?? new Set<Handler>();
    this.handlers.set(event, set);
    // A wrapper, so that one handler registered twice counts twice.
    const wrapped: Handler = (payload) => handler(payload);
    set.add(wrapped);
    return Promise.resolve(() => {
      set.delete(wrapped);
    });
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  /** Sends an event to every current listener. */
  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }

  answerDialog(answer: unknown): this {
    this.dialogAnswer = typeof answer === 'function' ? (answer as (o: OpenDialogOptions) => unknown) : () => answer;
    return this;
  }

  openDialog(options: OpenDialogOptions): Promise<unknown> {
    this.dialogs.push(JSON.parse(JSON.stringify(options)) as OpenDialogOptions);
    try {
      return Promise.resolve(this.dialogAnswer(options));
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  /** Every text said through `announce`, in order. */
  readonly announced: string[] = [];

  announce(text: string): Promise<void> {
    this.announced.push(text);
    return Promise.resolve();
  }

  appVersion(): Promise<unknown> {
    return this.version instanceof Error ? Promise.reject(this.version.message) : Promise.resolve(this.version);
  }

  failDragDrop(text: string): this {
    this.dropFailure = text;
    return this;
  }

  onDragDrop(handler: Handler): Promise<() => void> {
    if (this.dropFailure !== null) return Promise.reject(this.dropFailure);
    const wrapped: Handler = (payload) => handler(payload);
    this.dropHandlers.add(wrapped);
    return Promise.resolve(() => {
      this.dropHandlers.delete(wrapped);
    });
  }

  /** Files dragged over or dropped on the window, as the shell reports them. */
  drag(type: 'enter' | 'over' | 'drop' | 'leave', paths: string[] = [], refused?: string): void {
    for (const handler of [...this.dropHandlers]) handler(refused === undefined ? { type, paths } : { type, paths, refused });
  }

  dropListenerCount(): number {
    return this.dropHandlers.size;
  }
}
