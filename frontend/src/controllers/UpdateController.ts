// SPDX-License-Identifier: MIT
// Keeps the application current: the start-up check with the version policy,
// the install under the update gate, the restart, and the manual check of the
// settings.
import type { Backend } from '../bridge/port';
import type { ProcessClient } from '../bridge/process';
import type { FoundUpdate, UpdaterClient } from '../bridge/updater';
import { Store } from './store';
import {
  INITIAL_PROGRESS,
  checkResultText,
  forcedUpdate,
  isNewer,
  newerVersion,
  nextProgress,
  unavailableReason,
  versionPolicyFrom,
  type CheckResult,
  type ForcedUpdate,
  type NewerVersion,
  type UpdateGate,
  type VersionPolicy,
} from './update';

export interface ManualCheck {
  busy: boolean;
  text: string | null;
  /** The check itself failed: the text is a failure, not a result. */
  failed: boolean;
}

export interface UpdateState {
  available: boolean;
  gate: UpdateGate | null;
  manual: ManualCheck;
  /** The system's package manager installed the program, which then never updates itself (false until known). */
  packaged: boolean;
  /** On a system package: a newer version to tell of, without blocking; null when none, or dismissed. */
  newer: NewerVersion | null;
}

export interface UpdateOptions {
  loadUpdater?: () => Promise<UpdaterClient>;
  loadProcess?: () => Promise<ProcessClient>;
  /** Where warnings go besides `updater_log`. */
  warn?: (text: string) => void;
}

/** The start-up check waits this long after the root is mounted. */
export const STARTUP_CHECK_MS = 1_500;

const loadUpdaterModule = () => import('../bridge/updater').then((module) => module.updaterClient);
const loadProcessModule = () => import('../bridge/process').then((module) => module.processClient);

interface CheckOutcome {
  result: CheckResult;
  update: FoundUpdate | null;
}

export class UpdateController extends Store<UpdateState> {
  private readonly backend: Backend;
  private readonly loadUpdater: () => Promise<UpdaterClient>;
  private readonly loadProcess: () => Promise<ProcessClient>;
  private readonly warn: (text: string) => void;
  private currentVersion = '';
  private busy = false;
  private started = false;

  constructor(backend: Backend, options: UpdateOptions = {}) {
    super({
      available: backend.desktop,
      gate: null,
      manual: { busy: false, text: null, failed: false },
      packaged: false,
      newer: null,
    });
    this.backend = backend;
    this.loadUpdater = options.loadUpdater ?? loadUpdaterModule;
    this.loadProcess = options.loadProcess ?? loadProcessModule;
    this.warn = options.warn ?? ((text) => console.warn(text));
  }

  private patch(patch: Partial<UpdateState>): void {
    this.publish({ ...this.getState(), ...patch });
  }

  /**
   * Schedules the start-up check once per page; the returned function cancels
   * a wait that has not ended, so a mount, unmount and mount again (the
   * development double run of effects) still checks once.
   */
  readonly scheduleStartupCheck = (): (() => void) => {
    if (!this.backend.desktop || this.started) return () => undefined;
    // What the settings say of updates depends on it: known at once.
    void this.learnPackaged();
    const timer = setTimeout(() => {
      if (this.started || this.disposed) return;
      this.started = true;
      void this.startupCheck();
    }, STARTUP_CHECK_MS);
    return () => clearTimeout(timer);
  };

  private async learnPackaged(): Promise<void> {
    try {
      const packaged = await (await this.loadUpdater()).systemPackage();
      if (!this.disposed && packaged !== this.getState().packaged) this.patch({ packaged });
    } catch {
      // Not known: the settings say what a self-updating install does.
    }
  }

  private async readPolicy(): Promise<VersionPolicy | null> {
    try {
      return versionPolicyFrom(await this.backend.invoke('app_version_policy'));
    } catch {
      return null;
    }
  }

  private async readVersion(): Promise<string> {
    try {
      const version = await this.backend.appVersion();
      return typeof version === 'string' ? version : '';
    } catch {
      return '';
    }
  }

  private async startupCheck(): Promise<void> {
    this.currentVersion = await this.readVersion();
    const policy = await this.readPolicy();
    const forced = this.currentVersion !== '' ? forcedUpdate(this.currentVersion, policy) : null;
    if (this.disposed) return;
    this.busy = true;
    const { result, update } = await this.check();
    this.busy = false;
    if (this.disposed) return;
    if (result.kind === 'available' && update) {
      await this.install(update, forced);
      return;
    }
    // A system package is told of a newer version and how to get it; only
    // a forced one blocks it (the gate below).
    if (result.kind === 'packaged' && !forced) {
      const newer = newerVersion(this.currentVersion, policy);
      if (newer) this.patch({ newer });
    }
    if (forced) {
      this.patch({
        gate: {
          version: forced.latestVersion ?? forced.minimumVersion,
          forced,
          installing: false,
          progress: { ...INITIAL_PROGRESS },
          failed: false,
          packaged: result.kind === 'packaged',
        },
      });
    }
  }

  private log(text: string): void {
    this.warn(`[updater] ${text}`);
    if (this.backend.desktop) void this.backend.invoke('updater_log', { message: text }).catch(() => undefined);
  }

  private async check(): Promise<CheckOutcome> {
    try {
      const client = await this.loadUpdater();
      // A system package never replaces itself: there is nothing to check,
      // and nothing to record (the shell logged it once at start).
      if (await client.systemPackage()) {
        if (!this.getState().packaged) this.patch({ packaged: true });
        return { result: { kind: 'packaged', newer: null, known: false }, update: null };
      }
      const update = await client.check();
      if (!update) return { result: { kind: 'none' }, update: null };
      if (!isNewer(update.version, update.currentVersion)) {
        this.log(`se ignora ${update.version}: no es más nueva que ${update.currentVersion}`);
        return { result: { kind: 'none' }, update: null };
      }
      return { result: { kind: 'available', version: update.version }, update };
    } catch (error) {
      const reason = unavailableReason(error);
      this.log(`no se pudo comprobar: ${reason}`);
      return { result: { kind: 'unavailable', reason }, update: null };
    }
  }

  private async install(update: FoundUpdate, forced: ForcedUpdate | null): Promise<void> {
    this.busy = true;
    let progress = { ...INITIAL_PROGRESS };
    const gate = { version: update.version, forced, installing: true, progress, failed: false, packaged: false };
    this.patch({ gate });
    try {
      await update.downloadAndInstall((event) => {
        progress = nextProgress(progress, event);
        const current = this.getState().gate;
        if (current) this.patch({ gate: { ...current, progress } });
      });
      const process = await this.loadProcess();
      await process.restart();
    } catch (error) {
      this.log(`no se pudo instalar ${update.version}: ${unavailableReason(error)}`);
      this.busy = false;
      this.patch({
        gate: forced
          ? { version: update.version, forced, installing: false, progress: { ...INITIAL_PROGRESS }, failed: true, packaged: false }
          : null,
      });
    }
  }

  /** The gate's main button: check again and install (a packaged gate's opens the download page instead). */
  readonly retry = async (): Promise<void> => {
    if (this.busy || this.getState().gate?.packaged) return;
    this.busy = true;
    const { update } = await this.check();
    this.busy = false;
    const gate = this.getState().gate;
    if (update) {
      await this.install(update, gate?.forced ?? null);
    } else if (gate) {
      this.patch({ gate: { ...gate, failed: true } });
    }
  };

  /** Opens the download page of the newer version a system package was told of. */
  readonly openNewerDownload = async (): Promise<void> => {
    const url = this.getState().newer?.downloadUrl ?? null;
    if (!this.backend.desktop) return;
    await this.backend.invoke('open_update_download', { url }).catch(() => undefined);
  };

  readonly dismissNewer = (): void => {
    if (this.getState().newer !== null) this.patch({ newer: null });
  };

  readonly openDownloadPage = async (): Promise<void> => {
    const url = this.getState().gate?.forced?.downloadUrl ?? null;
    if (!this.backend.desktop) return;
    await this.backend.invoke('open_update_download', { url }).catch(() => undefined);
  };

  /** The check the user asks for in the settings. */
  readonly checkNow = async (): Promise<void> => {
    if (this.busy) return;
    this.busy = true;
    this.patch({ manual: { busy: true, text: null, failed: false } });
    if (this.currentVersion === '') this.currentVersion = await this.readVersion();
    const checked = await this.check();
    const update = checked.update;
    let result = checked.result;
    const patch: Partial<UpdateState> = {};
    if (result.kind === 'packaged') {
      // What a system package can know: the policy's latest version.
      const policy = await this.readPolicy();
      const newer = newerVersion(this.currentVersion, policy);
      result = { kind: 'packaged', newer: newer?.version ?? null, known: policy !== null };
      if (newer) patch.newer = newer;
    }
    this.busy = false;
    const failed = result.kind === 'unavailable' || (result.kind === 'packaged' && !result.known);
    this.patch({ ...patch, manual: { busy: false, text: checkResultText(result, this.currentVersion), failed } });
    if (update) await this.install(update, null);
  };
}
