// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../bridge/fakeShell';
import { shellBackend } from '../bridge/port';
import type { UpdateDownloadEvent } from '../bridge/shell';
import type { FoundUpdate, UpdaterClient } from '../bridge/updater';
import { STARTUP_CHECK_MS, UpdateController } from './UpdateController';
import {
  INITIAL_PROGRESS,
  compareVersions,
  forcedUpdate,
  gateText,
  newerVersionText,
  nextProgress,
  packagedDownloadText,
  parseVersion,
  unavailableReason,
  updateStatusText,
  updatesDescription,
  versionPolicyFrom,
  type InstallProgress,
} from './update';

describe('versions', () => {
  it.each([
    ['0.2.2', { major: 0, minor: 2, patch: 2, pre: [] }],
    [' v0.3.0 ', { major: 0, minor: 3, patch: 0, pre: [] }],
    ['V1.0.0-beta.2', { major: 1, minor: 0, patch: 0, pre: ['beta', '2'] }],
    ['1.0.0+5', null],
    ['1.0', null],
    ['vv1.0.0', null],
    ['1.0.0-', null],
    ['1.0.0-beta_1', null],
    ['', null],
  ])('parses %j', (text, expected) => {
    expect(parseVersion(text)).toEqual(expected);
  });

  it.each([
    ['0.2.3', '0.2.2', 1],
    ['0.2.2', '0.2.2', 0],
    ['v0.3.0', '0.3.0', 0],
    ['0.10.0', '0.9.9', 1],
    ['1.0.0', '1.0.0-beta.2', 1],
    ['1.0.0-beta.2', '1.0.0-beta.1', 1],
    ['1.0.0-beta.2', '1.0.0-beta.11', -1],
    ['1.0.0-beta', '1.0.0-beta.1', -1],
    ['1.0.0-1', '1.0.0-alpha', -1],
    ['1.0.0-alpha', '1.0.0-Beta', 1],
    ['1.0.0+5', '0.1.0', 0],
    ['basura', '9.9.9', 0],
  ])('orders %s against %s as %i', (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
    expect(compareVersions(b, a)).toBe(0 - order || 0);
  });

  it.each([
    ['0.2.3', '0.2.2', true],
    ['0.2.2', '0.2.2', false],
    ['0.2.1', '0.2.2', false],
    ['v0.3.0', '0.2.2', true],
    ['1.0.0+5', '0.2.2', false],
    ['', '0.2.2', false],
  ])('a minimum of %j forces an update of %s: %s', (minimum, current, forced) => {
    const policy = versionPolicyFrom({ minimumVersion: minimum, latestVersion: '0.3.0', downloadUrl: ' https://kovidj.com/trako ' });
    const result = forcedUpdate(current, policy);
    expect(result !== null).toBe(forced);
    if (result) expect(result).toEqual({ minimumVersion: minimum.trim(), latestVersion: '0.3.0', downloadUrl: 'https://kovidj.com/trako' });
  });

  it('reads a policy member that is not text or blank as none', () => {
    expect(versionPolicyFrom(null)).toBeNull();
    expect(versionPolicyFrom('0.3.0')).toBeNull();
    expect(versionPolicyFrom({ minimumVersion: 3, latestVersion: '  ' })).toEqual({
      minimumVersion: null,
      latestVersion: null,
      downloadUrl: null,
    });
  });

  it('words a failure on one line of at most 160 characters', () => {
    expect(unavailableReason('red\n  caída\t ya')).toBe('red caída ya');
    expect(unavailableReason(new Error('x'.repeat(300)))).toHaveLength(160);
    expect(unavailableReason({ message: ' firma inválida ' })).toBe('firma inválida');
    expect(unavailableReason(42)).toBe('error desconocido');
    expect(unavailableReason('   ')).toBe('error desconocido');
  });
});

describe('install progress', () => {
  const run = (events: UpdateDownloadEvent[]): InstallProgress[] => {
    const seen: InstallProgress[] = [];
    let p: InstallProgress = { ...INITIAL_PROGRESS };
    for (const event of events) seen.push((p = nextProgress(p, event)));
    return seen;
  };

  it('counts chunks against a known size and stops at 100 %', () => {
    const seen = run([
      { event: 'start', contentLength: 1000 },
      { event: 'progress', chunkLength: 333 },
      { event: 'progress', chunkLength: -5 },
      { event: 'progress', chunkLength: 900 },
      { event: 'finish' },
    ]);
    expect(seen.map((p) => p.percent)).toEqual([0, 33, 33, 100, 100]);
    expect(seen.map(updateStatusText)).toEqual([
      'Descargando la actualización… 0 %',
      'Descargando la actualización… 33 %',
      'Descargando la actualización… 33 %',
      'Instalando… TRAKO se reiniciará sola',
      'Instalando… TRAKO se reiniciará sola',
    ]);
  });

  it('has no percent for an unknown size until the finish event', () => {
    const seen = run([{ event: 'start', contentLength: null }, { event: 'progress', chunkLength: 4096 }, { event: 'finish' }]);
    expect(seen.map((p) => [p.percent, p.received, p.finished])).toEqual([
      [null, 0, false],
      [null, 4096, false],
      [100, 4096, true],
    ]);
    expect(updateStatusText(seen[1] as InstallProgress)).toBe('Descargando la actualización…');
  });

  it.each([
    [true, false, 'ACTUALIZACIÓN OBLIGATORIA', 'Actualiza TRAKO para seguir', 'Esta versión ya no se puede usar. Actualiza a la nueva (0.3.0): se descarga e instala sola y TRAKO se reinicia al terminar.'],
    [true, true, 'ACTUALIZACIÓN OBLIGATORIA', 'Actualizando TRAKO', 'Hay una versión nueva (0.3.0). Se descarga e instala sola y TRAKO se reinicia al terminar. No cierres la aplicación.'],
    [false, true, 'NUEVA VERSIÓN', 'Actualizando TRAKO', 'Hay una versión nueva (0.3.0). Se descarga e instala sola y TRAKO se reinicia al terminar. No cierres la aplicación.'],
  ])('words the gate (forced %s, installing %s)', (forced, installing, kicker, heading, copy) => {
    const gate = {
      version: '0.3.0',
      forced: forced ? { minimumVersion: '0.2.3', latestVersion: '0.3.0', downloadUrl: null } : null,
      installing,
      progress: { ...INITIAL_PROGRESS },
      failed: false,
      packaged: false,
    };
    expect(gateText(gate)).toEqual({ kicker, heading, copy });
  });

  it.each([
    ['0.3.0', 'instala la versión 0.3.0 desde su página de descarga.', 'Descargar la versión 0.3.0'],
    [null, 'instala la versión nueva desde su página de descarga.', 'Descargar la versión nueva'],
  ])('words the gate of a system package offering %s', (version, ending, button) => {
    const gate = {
      version,
      forced: { minimumVersion: '0.2.3', latestVersion: version, downloadUrl: null },
      installing: false,
      progress: { ...INITIAL_PROGRESS },
      failed: false,
      packaged: true,
    };
    expect(gateText(gate)).toEqual({
      kicker: 'ACTUALIZACIÓN OBLIGATORIA',
      heading: 'Actualiza TRAKO para seguir',
      copy: `Esta versión ya no se puede usar. Se instaló con el gestor de paquetes del sistema, así que TRAKO no puede actualizarse sola: ${ending}`,
    });
    expect(packagedDownloadText(gate)).toBe(button);
  });
});

/** A scripted self-updater: each check answers the next scripted update or failure. */
class FakeUpdater implements UpdaterClient {
  checks = 0;
  packaged = false;
  installs: string[] = [];
  answers: (FoundUpdate | null | Error)[] = [];
  installEvents: UpdateDownloadEvent[] = [{ event: 'start', contentLength: 100 }, { event: 'progress', chunkLength: 100 }, { event: 'finish' }];
  installFailure: string | null = null;
  hold: Promise<void> | null = null;

  update(version: string, currentVersion = '0.2.2'): FoundUpdate {
    return {
      version,
      currentVersion,
      downloadAndInstall: async (onEvent) => {
        this.installs.push(version);
        for (const event of this.installEvents) onEvent(event);
        if (this.hold) await this.hold;
        if (this.installFailure !== null) throw this.installFailure;
      },
    };
  }

  async systemPackage(): Promise<boolean> {
    return this.packaged;
  }

  async check(): Promise<FoundUpdate | null> {
    this.checks += 1;
    const answer = this.answers.length > 1 ? this.answers.shift() : this.answers[0];
    if (answer instanceof Error) throw answer;
    return answer ?? null;
  }
}

let shell: FakeShell;
let updater: FakeUpdater;
let restarts: number;
let warnings: string[];

function make(desktop = true): UpdateController {
  const backend = desktop ? shellBackend(shell) : shellBackend(undefined);
  return new UpdateController(backend, {
    loadUpdater: () => Promise.resolve(updater),
    loadProcess: () => Promise.resolve({ restart: async () => void (restarts += 1) }),
    warn: (text) => warnings.push(text),
  });
}

/** Mount, unmount and mount again: what strict mode does with the root's start-up effect. */
function strictMount(controller: UpdateController): void {
  const release = controller.scheduleStartupCheck();
  release();
  controller.scheduleStartupCheck();
}

beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell();
  updater = new FakeUpdater();
  restarts = 0;
  warnings = [];
  shell.reply('app_version_policy', { minimumVersion: '0.2.0', latestVersion: '0.2.2', downloadUrl: null });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the start-up check', () => {
  it('asks for the policy exactly once, 1,500 ms after a strict-mode mount', async () => {
    const updates = make();
    strictMount(updates);
    await vi.advanceTimersByTimeAsync(STARTUP_CHECK_MS - 1);
    expect(shell.count('app_version_policy')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await vi.runAllTimersAsync();
    expect(shell.count('app_version_policy')).toBe(1);
    expect(updater.checks).toBe(1);
    updates.scheduleStartupCheck();
    await vi.runAllTimersAsync();
    expect(shell.count('app_version_policy')).toBe(1);
    expect(updates.getState().gate).toBeNull();
  });

  it('does nothing when the root goes away before the wait ends', async () => {
    const updates = make();
    const release = updates.scheduleStartupCheck();
    await vi.advanceTimersByTimeAsync(1000);
    release();
    await vi.runAllTimersAsync();
    expect(shell.count('app_version_policy')).toBe(0);
  });

  it('never checks outside the desktop shell', async () => {
    const updates = make(false);
    expect(updates.getState().available).toBe(false);
    strictMount(updates);
    await vi.runAllTimersAsync();
    expect(updater.checks).toBe(0);
  });

  it.each([
    ['0.2.3', true],
    ['0.2.2', false],
    ['1.0.0+5', false],
  ])('with a minimum of %s and no update offered, the forced gate is %s', async (minimum, gated) => {
    shell.reply('app_version_policy', { minimumVersion: minimum, latestVersion: null, downloadUrl: 'https://kovidj.com/trako' });
    const updates = make();
    strictMount(updates);
    await vi.runAllTimersAsync();
    const gate = updates.getState().gate;
    expect(gate !== null).toBe(gated);
    if (gate) {
      expect(gate).toMatchObject({ version: minimum, installing: false, failed: false });
      expect(gate.forced?.downloadUrl).toBe('https://kovidj.com/trako');
    }
  });

  it('counts a failed version read or policy call as nothing forced', async () => {
    shell.reply('app_version_policy', { minimumVersion: '9.0.0' });
    shell.version = new Error('sin versión');
    const updates = make();
    strictMount(updates);
    await vi.runAllTimersAsync();
    expect(updates.getState().gate).toBeNull();
  });

  it('installs a newer release with progress, then restarts', async () => {
    updater.answers = [updater.update('0.3.0')];
    let release!: () => void;
    updater.hold = new Promise<void>((resolve) => (release = resolve));
    const updates = make();
    strictMount(updates);
    await vi.runAllTimersAsync();
    expect(updates.getState().gate).toMatchObject({
      version: '0.3.0',
      forced: null,
      installing: true,
      progress: { total: 100, received: 100, percent: 100, finished: true },
    });
    release();
    await vi.runAllTimersAsync();
    expect(restarts).toBe(1);
  });

  it('ignores and logs an update that is not newer than the running version', async () => {
    updater.answers = [updater.update('0.2.2', '0.2.2')];
    const updates = make();
    strictMount(updates);
    await vi.runAllTimersAsync();
    expect(updater.installs).toEqual([]);
    expect(warnings).toEqual(['[updater] se ignora 0.2.2: no es más nueva que 0.2.2']);
    expect(shell.callsOf('updater_log')).toEqual([{ message: 'se ignora 0.2.2: no es más nueva que 0.2.2' }]);
    await updates.checkNow();
    expect(updates.getState().manual).toEqual({ busy: false, text: 'Tienes la última versión (0.2.2).', failed: false });
  });

  it('leaves no gate after a failed optional install', async () => {
    updater.answers = [updater.update('0.3.0')];
    updater.installFailure = 'firma\n inválida';
    const updates = make();
    strictMount(updates);
    await vi.runAllTimersAsync();
    expect(updates.getState().gate).toBeNull();
    expect(shell.callsOf('updater_log')).toEqual([{ message: 'no se pudo instalar 0.3.0: firma inválida' }]);
    expect(restarts).toBe(0);
  });

  it('keeps a failed forced install as a failed gate, which a retry installs', async () => {
    shell.reply('app_version_policy', { minimumVersion: '0.2.3', latestVersion: '0.3.0', downloadUrl: 'https://kovidj.com/d' });
    updater.answers = [updater.update('0.3.0')];
    updater.installFailure = 'sin red';
    const updates = make();
    strictMount(updates);
    await vi.runAllTimersAsync();
    expect(updates.getState().gate).toMatchObject({ version: '0.3.0', installing: false, failed: true, progress: INITIAL_PROGRESS });
    updater.installFailure = null;
    await updates.retry();
    expect(restarts).toBe(1);
    expect(updater.installs).toEqual(['0.3.0', '0.3.0']);
  });

  it('marks the forced gate failed when a retry finds nothing, and ignores a second press', async () => {
    shell.reply('app_version_policy', { minimumVersion: '0.2.3', latestVersion: '0.3.0', downloadUrl: 'https://kovidj.com/d' });
    const updates = make();
    strictMount(updates);
    await vi.runAllTimersAsync();
    expect(updates.getState().gate?.failed).toBe(false);
    const first = updates.retry();
    const second = updates.retry();
    await Promise.all([first, second]);
    expect(updater.checks).toBe(2);
    expect(updates.getState().gate?.failed).toBe(true);
    await updates.openDownloadPage();
    expect(shell.callsOf('open_update_download')).toEqual([{ url: 'https://kovidj.com/d' }]);
  });
});

describe('a system package', () => {
  beforeEach(() => {
    updater.packaged = true;
    updater.answers = [new Error('no se pudo comprobar nada')];
  });

  it('blocks behind a forced gate whose one action is the download page, and records nothing', async () => {
    shell.reply('app_version_policy', { minimumVersion: '0.2.3', latestVersion: '0.3.0', downloadUrl: 'https://kovidj.com/d' });
    const updates = make();
    strictMount(updates);
    await vi.runAllTimersAsync();
    expect(updates.getState().gate).toEqual({
      version: '0.3.0',
      forced: { minimumVersion: '0.2.3', latestVersion: '0.3.0', downloadUrl: 'https://kovidj.com/d' },
      installing: false,
      progress: INITIAL_PROGRESS,
      failed: false,
      packaged: true,
    });
    // Nothing that cannot succeed is tried: a retry does nothing at all.
    await updates.retry();
    expect(updates.getState().gate?.failed).toBe(false);
    expect(updater.checks).toBe(0);
    await updates.openDownloadPage();
    expect(shell.callsOf('open_update_download')).toEqual([{ url: 'https://kovidj.com/d' }]);
    expect(shell.callsOf('updater_log')).toEqual([]);
    expect(warnings).toEqual([]);
  });

  it('is known at once, before the start-up check, so that the settings say how it updates', async () => {
    const updates = make();
    expect(updates.getState().packaged).toBe(false);
    strictMount(updates);
    await vi.advanceTimersByTimeAsync(0);
    expect(updates.getState().packaged).toBe(true);
    expect(shell.count('app_version_policy')).toBe(0);
    expect(updatesDescription(true)).toBe(
      'TRAKO se instaló con el gestor de paquetes del sistema, que es el que la actualiza. Aquí puedes ver si hay una versión nueva.',
    );
  });

  it('tells of a newer version without blocking, and where to get it', async () => {
    shell.reply('app_version_policy', { minimumVersion: '0.2.0', latestVersion: '0.3.1', downloadUrl: 'https://kovidj.com/d' });
    const updates = make();
    strictMount(updates);
    await vi.runAllTimersAsync();
    expect(updates.getState().gate).toBeNull();
    const newer = updates.getState().newer;
    expect(newer).toEqual({ version: '0.3.1', downloadUrl: 'https://kovidj.com/d' });
    expect(newerVersionText(newer ?? { version: '', downloadUrl: null })).toBe(
      'Hay una versión nueva de TRAKO (0.3.1). Esta instalación se actualiza con el gestor de paquetes del sistema: ' +
        'instálala con él o descárgala desde su página.',
    );
    await updates.openNewerDownload();
    expect(shell.callsOf('open_update_download')).toEqual([{ url: 'https://kovidj.com/d' }]);
    updates.dismissNewer();
    expect(updates.getState().newer).toBeNull();
    expect(updater.checks).toBe(0);
    expect(shell.callsOf('updater_log')).toEqual([]);
  });

  it.each([
    ['a newer version', { minimumVersion: '0.2.0', latestVersion: '0.3.1', downloadUrl: null }, false,
      'Hay una versión nueva (0.3.1). Instálala con el gestor de paquetes del sistema o descárgala desde su página.'],
    ['the running version', { minimumVersion: '0.2.0', latestVersion: '0.2.2', downloadUrl: null }, false,
      'Tienes la última versión (0.2.2).'],
    ['no policy', null, true, 'No se pudo buscar actualizaciones ahora. Inténtalo de nuevo más tarde.'],
  ])('answers a manual check from the policy: %s', async (_, policy, failed, text) => {
    shell.reply('app_version_policy', policy);
    const updates = make();
    await updates.checkNow();
    expect(updates.getState().manual).toEqual({ busy: false, text, failed });
    expect(updates.getState().gate).toBeNull();
    expect(updater.checks).toBe(0);
    expect(shell.callsOf('updater_log')).toEqual([]);
  });
});

describe('the manual check', () => {
  it.each([
    [null, 'Tienes la última versión (0.2.2).', false],
    [new Error('sin red'), 'No se pudo buscar actualizaciones ahora. Inténtalo de nuevo más tarde.', true],
  ])('answers %s with its sentence', async (answer, text, failed) => {
    updater.answers = [answer];
    const updates = make();
    const run = updates.checkNow();
    expect(updates.getState().manual).toEqual({ busy: true, text: null, failed: false });
    await run;
    expect(updates.getState().manual).toEqual({ busy: false, text, failed });
  });

  it('installs a found release without forcing it', async () => {
    updater.answers = [updater.update('0.3.0')];
    const updates = make();
    await updates.checkNow();
    expect(updates.getState().manual.text).toBe('Hay una versión nueva (0.3.0). Se está instalando.');
    expect(updater.installs).toEqual(['0.3.0']);
    expect(restarts).toBe(1);
  });
});
