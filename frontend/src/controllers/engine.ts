// SPDX-License-Identifier: MIT
// The engine download as the setup screen shows it: the status and progress
// records read from the native side, rows, phase, sizes, speed and time left.
import type { EngineDownloadState, EngineStatusVariant } from '../bridge/ipc';

export type EngineVariant = EngineStatusVariant;

const VARIANTS: readonly string[] = ['cuda', 'directml', 'cpu', 'macos-arm64', 'linux-x86_64'];
export const DOWNLOAD_STATES: readonly EngineDownloadState[] = [
  'waiting',
  'downloading',
  'verifying',
  'unpacking',
  'done',
  'error',
  'paused',
  // The native side ends a cancelled install with this state and an empty
  // file; the whole-install error "cancelled" means the same.
  'cancelled',
];

export interface Hardware {
  gpu: string | null;
  nvidia: boolean;
  dedicated: boolean;
  ramGb: number | null;
  freeGb: number | null;
}

export interface EngineStatusView {
  installed: boolean;
  variant: EngineVariant | null;
  missing: string[];
  hardware: Hardware;
  unsupported: string | null;
}

export interface DownloadItem {
  /** Empty for the install as a whole. */
  file: string;
  received: number;
  total: number;
  state: EngineDownloadState;
  error?: string;
}

export interface EngineRow {
  file: string;
  label: string;
  total: number;
  received: number;
  state: EngineDownloadState;
  error?: string;
}

export interface SpeedSample {
  received: number;
  at: number;
  speed: number;
}

export type EnginePhase = 'idle' | 'running' | 'paused' | 'done' | 'error';

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function nonEmptyText(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function finiteOrNull(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function engineStatusFrom(reply: unknown): EngineStatusView {
  const value = isRecord(reply) ? reply : {};
  const hw = isRecord(value.hardware) ? value.hardware : {};
  return {
    installed: value.installed === true,
    variant: typeof value.variant === 'string' && VARIANTS.includes(value.variant) ? (value.variant as EngineVariant) : null,
    missing: Array.isArray(value.missing) ? value.missing.filter((f): f is string => typeof f === 'string') : [],
    hardware: {
      gpu: nonEmptyText(hw.gpu),
      nvidia: hw.nvidia === true,
      dedicated: hw.dedicated === true,
      ramGb: finiteOrNull(hw.ramGb),
      freeGb: finiteOrNull(hw.freeGb),
    },
    unsupported: nonEmptyText(value.unsupported),
  };
}

export function engineProgressItem(payload: unknown): DownloadItem | null {
  if (!isRecord(payload) || typeof payload.file !== 'string') return null;
  const state = payload.state;
  if (typeof state !== 'string' || !(DOWNLOAD_STATES as readonly string[]).includes(state)) return null;
  const item: DownloadItem = {
    file: payload.file,
    received: finiteOrNull(payload.received) ?? 0,
    total: finiteOrNull(payload.total) ?? 0,
    state: state as EngineDownloadState,
  };
  const error = nonEmptyText(payload.error);
  if (error !== null) item.error = error;
  return item;
}

const GIB = 2 ** 30;
const MIB = 2 ** 20;
const SIZE_GB_FROM = 0.05 * GIB;

export function decimalComma(x: number, digits: number): string {
  return x.toFixed(digits).replace('.', ',');
}

export function formatSize(bytes: number): string {
  return bytes >= SIZE_GB_FROM ? `${decimalComma(bytes / GIB, 1)} GB` : `${Math.round(bytes / MIB)} MB`;
}

export function percentOf(item: Pick<DownloadItem, 'received' | 'total'>): number {
  if (!(item.total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.floor((item.received * 100) / item.total)));
}

export function modelsLine(label: string, item?: Pick<DownloadItem, 'received' | 'total'> | null): string {
  const head = label.split(' · ')[0]?.trim() || label;
  const base = `Descargando modelos de ${head}…`;
  return item && item.total > 0 ? `${base} ${percentOf(item)} %` : base;
}

export function timeLeftText(remaining: number, speed: number): string | null {
  if (!Number.isFinite(remaining) || !Number.isFinite(speed) || !(speed > 0)) return null;
  const seconds = Math.max(0, remaining) / speed;
  if (seconds < 60) return 'quedan menos de 1 min';
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `quedan ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `quedan ${hours} h` : `quedan ${hours} h ${rest} min`;
}

/** "1,2 de 2,5 GB · quedan 4 min": the amount in the unit of the total. */
export function downloadLine(row: Pick<EngineRow, 'received' | 'total'>, speed: number): string {
  const received = Math.min(row.received, row.total);
  const amount = row.total >= SIZE_GB_FROM ? decimalComma(received / GIB, 1) : String(Math.round(received / MIB));
  const line = `${amount} de ${formatSize(row.total)}`;
  const left = timeLeftText(row.total - received, speed);
  return left ? `${line} · ${left}` : line;
}

export function rowStateText(row: EngineRow, speed: number): string {
  switch (row.state) {
    case 'waiting':
    // The install's own "cancelled" event never becomes a row.
    case 'cancelled':
      return 'En espera';
    case 'downloading':
      return downloadLine(row, speed);
    case 'verifying':
      return 'Comprobando la descarga…';
    case 'unpacking':
      return 'Instalando…';
    case 'done':
      return 'Listo';
    case 'paused':
      return row.total > 0 ? `En pausa · ${downloadLine(row, 0)}` : 'En pausa';
    case 'error':
      return 'Error';
  }
}

const PACKAGE_LABELS: readonly [string, string][] = [
  ['engine-cuda', 'Motor de separación para GPU'],
  ['engine-directml', 'Motor de separación para tarjeta AMD / Intel'],
  ['engine-cpu', 'Motor de separación para CPU'],
  ['engine-macos-arm64', 'Motor de separación para Mac'],
  // The Linux build's engines (engine-linux-x86_64, engine-linux-aarch64),
  // named like the others rather than by their file name.
  ['engine-linux', 'Motor de separación para Linux'],
  ['models-demucs', 'Modelos básicos'],
  ['model-roformer', 'Modelo de voz'],
  ['model-karaoke', 'Modelo de coros'],
  ['model-drumsep', 'Modelo de batería'],
];

export function packageLabel(file: string): string {
  const row = PACKAGE_LABELS.find(([prefix]) => file.startsWith(prefix));
  return row ? row[1] : file.replace(/\.zip$/i, '');
}

/** The missing files in order, then files only the progress named, in arrival order. */
export function engineRows(missing: readonly string[], items: ReadonlyMap<string, DownloadItem>): EngineRow[] {
  const files = [...missing];
  for (const file of items.keys()) if (file !== '' && !files.includes(file)) files.push(file);
  return files.map((file) => {
    const item = items.get(file);
    const row: EngineRow = {
      file,
      label: packageLabel(file),
      total: item?.total ?? 0,
      received: item?.received ?? 0,
      state: item?.state ?? 'waiting',
    };
    if (item?.error !== undefined) row.error = item.error;
    return row;
  });
}

/** The install as a whole was cancelled, in either form the native side may send. */
export function wasCancelled(whole: DownloadItem | null): boolean {
  return whole?.state === 'cancelled' || (whole?.state === 'error' && whole.error === 'cancelled');
}

export function enginePhase(rows: readonly EngineRow[], whole: DownloadItem | null): EnginePhase {
  if (whole?.state === 'done') return 'done';
  if (wasCancelled(whole) || whole?.state === 'error' || rows.some((row) => row.state === 'error')) return 'error';
  if (rows.length > 0 && rows.every((row) => row.state === 'done')) return 'done';
  if (rows.some((row) => row.state === 'paused')) return 'paused';
  return rows.length > 0 ? 'running' : 'idle';
}

export const CANCELLED_TEXT = 'Descarga cancelada.';

export function engineError(rows: readonly EngineRow[], whole: DownloadItem | null): string | null {
  const failed = rows.find((row) => row.state === 'error');
  if (!failed && wasCancelled(whole)) return CANCELLED_TEXT;
  if (!failed && whole?.state !== 'error') return null;
  const text = failed?.error ?? (whole?.state === 'error' ? whole.error : undefined);
  if (text === 'cancelled') return CANCELLED_TEXT;
  return text ?? 'La descarga falló. Inténtalo de nuevo.';
}

/** The download speed, smoothed; one sample serves every file. */
export function smoothSpeed(previous: SpeedSample | null, received: number, now: number): SpeedSample {
  if (!previous || received < previous.received || now <= previous.at) {
    const keep = previous !== null && received >= previous.received;
    return { received, at: now, speed: keep ? previous.speed : 0 };
  }
  const instant = ((received - previous.received) * 1000) / (now - previous.at);
  return { received, at: now, speed: previous.speed === 0 ? instant : previous.speed * 0.7 + instant * 0.3 };
}

export function hardwareLine(hardware: Hardware): string {
  const parts = [hardware.gpu?.trim() || 'Sin tarjeta gráfica detectada'];
  if (hardware.ramGb !== null) parts.push(`${Math.round(hardware.ramGb)} GB de RAM`);
  if (hardware.freeGb !== null) {
    const free = hardware.freeGb >= 10 ? String(Math.round(hardware.freeGb)) : decimalComma(hardware.freeGb, 1);
    parts.push(`${free} GB libres`);
  }
  return parts.join(' · ');
}

export function variantLine(variant: EngineVariant | null): string {
  switch (variant) {
    case 'cuda':
      return 'Usaremos tu tarjeta gráfica: separa mucho más rápido.';
    case 'directml':
      return 'Usaremos tu tarjeta gráfica AMD o Intel: separa más rápido, y si falla seguimos con el procesador.';
    case 'macos-arm64':
      return 'Usaremos la GPU de tu Mac: separa mucho más rápido.';
    default:
      return 'Usaremos el procesador: funciona en cualquier equipo, aunque separa más despacio.';
  }
}

export function offersFullInstaller(status: EngineStatusView): boolean {
  return status.variant !== 'macos-arm64' && status.unsupported === null;
}
