// SPDX-License-Identifier: MIT
// The updater client: the shell's self-updater as the update controller uses
// it. Its own module, loaded the first time an update check runs.
import { errorText, fromShellEvent, shellUpdater, type ShellUpdate, type UpdateDownloadEvent } from './shell';

export type { ShellUpdate, UpdateDownloadEvent };

/** A release found by a check, installable once. */
export interface FoundUpdate extends ShellUpdate {
  downloadAndInstall(onEvent: (event: UpdateDownloadEvent) => void): Promise<void>;
}

export interface UpdaterClient {
  check(): Promise<FoundUpdate | null>;
  /** Whether the system's package manager installed the program, so that it never updates itself. */
  systemPackage(): Promise<boolean>;
}

function readUpdate(value: unknown): ShellUpdate | null {
  if (typeof value !== 'object' || value === null) return null;
  const { version, currentVersion } = value as Record<string, unknown>;
  if (typeof version !== 'string') return null;
  return { version, currentVersion: typeof currentVersion === 'string' ? currentVersion : '' };
}

export const updaterClient: UpdaterClient = {
  async systemPackage() {
    try {
      return (await shellUpdater().systemPackage()) === true;
    } catch {
      // Not known: the check then says what it finds.
      return false;
    }
  },
  async check() {
    const updater = shellUpdater();
    let found: ShellUpdate | null;
    try {
      found = readUpdate(await updater.check());
    } catch (reason) {
      throw errorText(reason);
    }
    if (!found) return null;
    return {
      ...found,
      downloadAndInstall: async (onEvent) => {
        try {
          await updater.downloadAndInstall((raw) => {
            const event = fromShellEvent(raw);
            if (event) onEvent(event);
          });
        } catch (reason) {
          throw errorText(reason);
        }
      },
    };
  },
};
