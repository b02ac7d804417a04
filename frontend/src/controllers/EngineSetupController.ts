// SPDX-License-Identifier: MIT
// The first-run engine download: status, the install with its per-package
// progress and speed, pause, resume, cancel and retry.
import type { Backend } from '../bridge/port';
import { monotonicNow } from '../common/time';
import { DEMO_ENGINE_STATUS } from './demo';
import {
  engineError,
  enginePhase,
  engineProgressItem,
  engineRows,
  engineStatusFrom,
  smoothSpeed,
  wasCancelled,
  type DownloadItem,
  type EnginePhase,
  type EngineRow,
  type EngineStatusView,
  type SpeedSample,
} from './engine';
import { Store } from './store';

export interface EngineSetupState {
  desktop: boolean;
  status: EngineStatusView | null;
  loaded: boolean;
  needsInstall: boolean;
  rows: EngineRow[];
  phase: EnginePhase;
  error: string | null;
  speed: number;
  starting: boolean;
}

/** A simulated download for the browser preview of the setup screen. */
export type SetupPreview = 'animated' | 'still';

export interface EngineSetupOptions {
  /** The account is loaded and signed in. */
  enabled?: boolean;
  /** Outside the app only: show the setup screen with a pretend download. */
  preview?: SetupPreview | null;
}

const GIB = 2 ** 30;
const PREVIEW_TICK_MS = 700;

export class EngineSetupController extends Store<EngineSetupState> {
  private readonly backend: Backend;
  private enabled = false;
  private items = new Map<string, DownloadItem>();
  private whole: DownloadItem | null = null;
  private sample: SpeedSample | null = null;
  private statusError: string | null = null;
  private readonly preview: SetupPreview | null;
  private previewTimer: ReturnType<typeof setInterval> | null = null;

  constructor(backend: Backend, options: EngineSetupOptions = {}) {
    const preview = backend.desktop ? null : (options.preview ?? null);
    super({
      desktop: backend.desktop,
      status: backend.desktop ? null : DEMO_ENGINE_STATUS,
      loaded: !backend.desktop,
      needsInstall: preview !== null,
      rows: [],
      phase: 'idle',
      error: null,
      speed: 0,
      starting: false,
    });
    this.backend = backend;
    this.preview = preview;
    if (backend.desktop) {
      // Registration failures are ignored: the status call still shows the state.
      void this.hold(backend.listen('engine-progress', (payload) => this.onProgress(payload)));
    }
    this.onDispose(() => this.stopPreviewTimer());
    this.setEnabled(options.enabled ?? false);
  }

  /** Each time the flag turns true the status is asked again. */
  setEnabled(enabled: boolean): void {
    const turnedOn = enabled && !this.enabled;
    this.enabled = enabled;
    if (turnedOn) void this.refresh();
  }

  readonly refresh = async (): Promise<void> => {
    if (!this.backend.desktop || this.disposed) return;
    try {
      const reply = await this.backend.invoke('engine_status');
      this.statusError = null;
      this.update({ status: engineStatusFrom(reply), loaded: true });
    } catch (reason) {
      this.statusError = String(reason);
      this.update({ loaded: true });
    }
  };

  readonly install = async (): Promise<void> => {
    if (this.disposed) return;
    if (!this.backend.desktop) {
      this.previewInstall();
      return;
    }
    this.whole = null;
    this.sample = null;
    this.update({ starting: true });
    try {
      await this.backend.invoke('engine_install');
    } catch (reason) {
      this.whole = { file: '', received: 0, total: 0, state: 'error', error: String(reason) };
    }
    this.update({ starting: false });
  };

  readonly pause = async (): Promise<void> => {
    if (!this.backend.desktop) {
      this.previewPause();
      return;
    }
    await this.backend.invoke('engine_pause').catch(() => undefined);
  };

  readonly cancel = async (): Promise<void> => {
    if (!this.backend.desktop) {
      this.stopPreviewTimer();
      this.items = new Map();
      this.whole = { file: '', received: 0, total: 0, state: 'error', error: 'cancelled' };
      this.update({});
      return;
    }
    await this.backend.invoke('engine_cancel').catch(() => undefined);
  };

  private onProgress(payload: unknown): void {
    const item = engineProgressItem(payload);
    if (!item || this.disposed) return;
    if (item.file === '') {
      this.whole = item;
      // A cancel removed every part file: the rows start again from nothing.
      if (wasCancelled(item)) {
        this.items = new Map();
        this.sample = null;
      }
      this.update({});
      if (item.state === 'done') void this.refresh();
      return;
    }
    this.whole = null;
    this.items.set(item.file, item);
    let speed = this.getState().speed;
    if (item.state === 'downloading') {
      this.sample = smoothSpeed(this.sample, item.received, monotonicNow());
      speed = this.sample.speed;
    } else {
      this.sample = null;
    }
    this.update({ speed });
  }

  private update(patch: Partial<EngineSetupState>): void {
    const base = { ...this.getState(), ...patch };
    const missing = base.status?.missing ?? [];
    const rows = engineRows(missing, this.items);
    const downloadError = engineError(rows, this.whole);
    this.publish({
      ...base,
      rows,
      phase: enginePhase(rows, this.whole),
      error: downloadError ?? this.statusError,
      needsInstall: this.preview !== null || (base.status !== null && !base.status.installed),
    });
  }

  // The pretend download of the browser preview.

  private previewInstall(): void {
    if (this.preview === null) return;
    const [first, second] = DEMO_ENGINE_STATUS.missing;
    this.whole = null;
    this.items = new Map();
    if (first) this.items.set(first, { file: first, received: 0.64 * 2.5 * GIB, total: 2.5 * GIB, state: 'downloading' });
    if (second) this.items.set(second, { file: second, received: 0, total: 0.3 * GIB, state: 'waiting' });
    this.update({ speed: 6 * 2 ** 20 });
    this.stopPreviewTimer();
    if (this.preview === 'animated') this.previewTimer = setInterval(() => this.previewTick(), PREVIEW_TICK_MS);
  }

  private previewTick(): void {
    const first = DEMO_ENGINE_STATUS.missing[0];
    const item = first ? this.items.get(first) : undefined;
    if (!first || !item || item.state !== 'downloading') {
      this.stopPreviewTimer();
      return;
    }
    const received = Math.min(item.total, item.received + 0.04 * item.total);
    this.items.set(first, { ...item, received, state: received >= item.total ? 'done' : 'downloading' });
    if (received >= item.total) this.stopPreviewTimer();
    this.update({});
  }

  private previewPause(): void {
    this.stopPreviewTimer();
    for (const [file, item] of this.items) if (item.state === 'downloading') this.items.set(file, { ...item, state: 'paused' });
    this.update({});
  }

  private stopPreviewTimer(): void {
    if (this.previewTimer !== null) clearInterval(this.previewTimer);
    this.previewTimer = null;
  }
}
