// SPDX-License-Identifier: MIT
// Versions, the version policy, install progress and the texts of the update
// controller and its gate.
import type { UpdateDownloadEvent } from '../bridge/shell';

export interface Version {
  major: number;
  minor: number;
  patch: number;
  /** The pre-release identifiers; empty for a release. */
  pre: string[];
}

const VERSION_RE = /^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?$/;

/** MAJOR.MINOR.PATCH with an optional pre-release; one leading "v" is dropped. */
export function parseVersion(text: string): Version | null {
  let value = text.trim();
  if (value.startsWith('v') || value.startsWith('V')) value = value.slice(1);
  const match = VERSION_RE.exec(value);
  if (!match) return null;
  const [, major = '', minor = '', patch = '', pre] = match;
  return { major: Number(major), minor: Number(minor), patch: Number(patch), pre: pre === undefined ? [] : pre.split('.') };
}

const DIGITS = /^\d+$/;

function compareIdentifiers(a: string, b: string): number {
  const numA = DIGITS.test(a);
  const numB = DIGITS.test(b);
  if (numA && numB) {
    // Compared as numbers, without the precision limit of doubles.
    const x = BigInt(a);
    const y = BigInt(b);
    return x === y ? 0 : x < y ? -1 : 1;
  }
  if (numA) return -1;
  if (numB) return 1;
  return a === b ? 0 : a < b ? -1 : 1;
}

/** Semantic-versioning order; two versions of which one does not parse count as equal. */
export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (const key of ['major', 'minor', 'patch'] as const) {
    if (x[key] !== y[key]) return x[key] < y[key] ? -1 : 1;
  }
  if (x.pre.length === 0 || y.pre.length === 0) {
    if (x.pre.length === y.pre.length) return 0;
    return x.pre.length === 0 ? 1 : -1;
  }
  const n = Math.max(x.pre.length, y.pre.length);
  for (let i = 0; i < n; i += 1) {
    const p = x.pre[i];
    const q = y.pre[i];
    if (p === undefined) return -1;
    if (q === undefined) return 1;
    const order = compareIdentifiers(p, q);
    if (order !== 0) return order;
  }
  return 0;
}

export function isNewer(a: string, b: string): boolean {
  return compareVersions(a, b) > 0;
}

export interface VersionPolicy {
  minimumVersion: string | null;
  latestVersion: string | null;
  downloadUrl: string | null;
}

export type ForcedUpdate = VersionPolicy;

function trimmedText(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  return text === '' ? null : text;
}

export function versionPolicyFrom(reply: unknown): VersionPolicy | null {
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) return null;
  const record = reply as Record<string, unknown>;
  return {
    minimumVersion: trimmedText(record.minimumVersion),
    latestVersion: trimmedText(record.latestVersion),
    downloadUrl: trimmedText(record.downloadUrl),
  };
}

/** The mandatory update, when the running version is older than the policy's minimum. */
export function forcedUpdate(current: string, policy: VersionPolicy | null): ForcedUpdate | null {
  if (!policy || policy.minimumVersion === null || !isNewer(policy.minimumVersion, current)) return null;
  return { ...policy };
}

const REASON_LIMIT = 160;

/** The one-line reason of a failed check or install. */
export function unavailableReason(error: unknown): string {
  let text = '';
  if (typeof error === 'string') text = error;
  else if (error instanceof Error) text = error.message;
  else if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    text = (error as { message: string }).message;
  }
  text = text.replace(/\s+/g, ' ').trim().slice(0, REASON_LIMIT);
  return text === '' ? 'error desconocido' : text;
}

export interface InstallProgress {
  total: number;
  received: number;
  percent: number | null;
  finished: boolean;
}

export const INITIAL_PROGRESS: Readonly<InstallProgress> = Object.freeze({
  total: 0,
  received: 0,
  percent: null,
  finished: false,
});

/** The progress record after one download event. */
export function nextProgress(progress: InstallProgress, event: UpdateDownloadEvent): InstallProgress {
  switch (event.event) {
    case 'start': {
      const length = event.contentLength;
      const total = typeof length === 'number' && Number.isFinite(length) && length > 0 ? length : 0;
      return { total, received: 0, percent: total > 0 ? 0 : null, finished: false };
    }
    case 'progress': {
      const chunk = Number.isFinite(event.chunkLength) ? Math.max(0, event.chunkLength) : 0;
      const received = progress.received + chunk;
      const percent = progress.total > 0 ? Math.min(100, Math.floor((received * 100) / progress.total)) : null;
      return { ...progress, received, percent };
    }
    case 'finish':
      return { ...progress, percent: 100, finished: true };
    default:
      return progress;
  }
}

export function updateStatusText(progress: InstallProgress): string {
  if (progress.finished || (progress.percent !== null && progress.percent >= 100)) {
    return 'Instalando… TRAKO se reiniciará sola';
  }
  if (progress.percent === null) return 'Descargando la actualización…';
  return `Descargando la actualización… ${progress.percent} %`;
}

export type CheckResult =
  | { kind: 'none' }
  | { kind: 'available'; version: string }
  | { kind: 'unavailable'; reason: string }
  /**
   * The system's package manager installed the program: it never updates
   * itself. `newer` is the policy's latest version when it is newer than
   * this one; `known` tells whether the policy could be had at all.
   */
  | { kind: 'packaged'; newer: string | null; known: boolean };

/** What the settings say of updates: true of the install they run on. */
export function updatesDescription(packaged: boolean): string {
  return packaged
    ? 'TRAKO se instaló con el gestor de paquetes del sistema, que es el que la actualiza. Aquí puedes ver si hay una versión nueva.'
    : 'TRAKO se actualiza sola al abrirse. Aquí puedes buscar una versión nueva ahora.';
}

const UNAVAILABLE_CHECK_TEXT = 'No se pudo buscar actualizaciones ahora. Inténtalo de nuevo más tarde.';

export function checkResultText(result: CheckResult, currentVersion: string): string {
  switch (result.kind) {
    case 'none':
      return `Tienes la última versión (${currentVersion}).`;
    case 'available':
      return `Hay una versión nueva (${result.version}). Se está instalando.`;
    case 'packaged':
      if (!result.known) return UNAVAILABLE_CHECK_TEXT;
      return result.newer === null
        ? `Tienes la última versión (${currentVersion}).`
        : `Hay una versión nueva (${result.newer}). Instálala con el gestor de paquetes del sistema o descárgala desde su página.`;
    default:
      return UNAVAILABLE_CHECK_TEXT;
  }
}

/** A newer version that a system package cannot install by itself, and where to get it. */
export interface NewerVersion {
  version: string;
  downloadUrl: string | null;
}

/** The policy's latest version when it is newer than the running one. */
export function newerVersion(current: string, policy: VersionPolicy | null): NewerVersion | null {
  if (!policy || policy.latestVersion === null || current === '' || !isNewer(policy.latestVersion, current)) return null;
  return { version: policy.latestVersion, downloadUrl: policy.downloadUrl };
}

/** The notice of a newer version on a system package: it does not block, and says how to get it. */
export function newerVersionText(newer: NewerVersion): string {
  return `Hay una versión nueva de TRAKO (${newer.version}). Esta instalación se actualiza con el gestor de paquetes del sistema: instálala con él o descárgala desde su página.`;
}

export interface UpdateGate {
  version: string | null;
  forced: ForcedUpdate | null;
  installing: boolean;
  progress: InstallProgress;
  failed: boolean;
  /**
   * The system's package manager installed the program, so it cannot replace
   * itself: the gate offers the download page alone, never an install.
   */
  packaged: boolean;
}

export interface GateText {
  kicker: string;
  heading: string;
  copy: string;
}

export function gateText(gate: UpdateGate): GateText {
  const v = gate.version ? ` (${gate.version})` : '';
  const blocking = gate.forced !== null && !gate.installing;
  if (gate.packaged) {
    return {
      kicker: 'ACTUALIZACIÓN OBLIGATORIA',
      heading: 'Actualiza TRAKO para seguir',
      copy: `Esta versión ya no se puede usar. Se instaló con el gestor de paquetes del sistema, así que TRAKO no puede actualizarse sola: instala la versión ${gate.version ?? 'nueva'} desde su página de descarga.`,
    };
  }
  return {
    kicker: gate.forced !== null ? 'ACTUALIZACIÓN OBLIGATORIA' : 'NUEVA VERSIÓN',
    heading: blocking ? 'Actualiza TRAKO para seguir' : 'Actualizando TRAKO',
    copy: blocking
      ? `Esta versión ya no se puede usar. Actualiza a la nueva${v}: se descarga e instala sola y TRAKO se reinicia al terminar.`
      : `Hay una versión nueva${v}. Se descarga e instala sola y TRAKO se reinicia al terminar. No cierres la aplicación.`,
  };
}

export const GATE_FAILED_TEXT = 'No se pudo instalar la actualización. Inténtalo de nuevo o descárgala a mano.';

/** The packaged gate's one action: the download page of the version to install. */
export function packagedDownloadText(gate: UpdateGate): string {
  return gate.version ? `Descargar la versión ${gate.version}` : 'Descargar la versión nueva';
}
