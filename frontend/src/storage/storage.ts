// SPDX-License-Identifier: MIT
// The three records the page keeps in the web view's local storage. Reading
// never fails: a missing key, broken JSON, a value of another shape or a
// storage that throws all read as the record's default.
import type { OutputFormat } from '../bridge/ipc';
import { findProfile, type ProfileId } from '../domain/profiles';

export const PREFERENCES_KEY = 'trako-kovi.preferences';
export const HISTORY_DIRS_KEY = 'trako-kovi.history-dirs';
export const HISTORY_HIDDEN_KEY = 'trako-kovi.history-hidden';

export const HISTORY_DIRS_LIMIT = 20;
export const HISTORY_HIDDEN_LIMIT = 500;

export const HISTORY_SAVE_FAILED = 'No se pudo guardar el cambio en el historial.';

/** The part of the web view's local storage used here. */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface Preferences {
  /** A profile id (the key says model). */
  model: ProfileId;
  format: OutputFormat;
  /** Empty for the application's jobs folder. */
  saveDir: string;
}

export const DEFAULT_PREFERENCES: Readonly<Preferences> = { model: 'quality', format: 'flac', saveDir: '' };

const FORMATS: readonly string[] = ['wav', 'flac', 'mp3'];

/** The page's local storage; reaching it can itself throw when storage is disabled. */
export function pageStore(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readJson(store: KeyValueStore | null, key: string, missing: string): unknown {
  try {
    const text = store?.getItem(key) ?? missing;
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function write(store: KeyValueStore | null, key: string, value: unknown): boolean {
  if (!store) return false;
  try {
    store.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function readPreferences(store: KeyValueStore | null = pageStore()): Preferences {
  const value = readJson(store, PREFERENCES_KEY, '{}');
  if (!isRecord(value)) return { ...DEFAULT_PREFERENCES };
  const { model, format, saveDir } = value;
  return {
    model: typeof model === 'string' && findProfile(model).id === model ? findProfile(model).id : DEFAULT_PREFERENCES.model,
    format: typeof format === 'string' && FORMATS.includes(format) ? (format as OutputFormat) : DEFAULT_PREFERENCES.format,
    saveDir: typeof saveDir === 'string' ? saveDir : DEFAULT_PREFERENCES.saveDir,
  };
}

/** A failed write is ignored: the choice just is not remembered. */
export function writePreferences(preferences: Preferences, store: KeyValueStore | null = pageStore()): void {
  const { model, format, saveDir } = preferences;
  write(store, PREFERENCES_KEY, { model, format, saveDir });
}

/** Extra folders are the same when they differ only in case or trailing separators. */
export function extraFolderKey(path: string): string {
  return path.trim().replace(/[/\\]+$/, '').toLowerCase();
}

/** Session folders also ignore the direction and repetition of separators. */
export function sessionFolderKey(path: string): string {
  return path.trim().replace(/[/\\]+/g, '/').replace(/\/$/, '').toLowerCase();
}

export function sameSessionFolder(a: string, b: string): boolean {
  const key = sessionFolderKey(a);
  return key !== '' && key === sessionFolderKey(b);
}

function readTextList(store: KeyValueStore | null, key: string, keep: (text: string) => boolean, limit: number): string[] {
  const value = readJson(store, key, '[]');
  if (!Array.isArray(value)) return [];
  return value.filter((item): item is string => typeof item === 'string' && keep(item)).slice(0, limit);
}

/** The save folders the history also searches, newest first. */
export function readHistoryDirs(store: KeyValueStore | null = pageStore()): string[] {
  return readTextList(store, HISTORY_DIRS_KEY, (dir) => dir.trim() !== '', HISTORY_DIRS_LIMIT);
}

/** Puts a save folder first; the oldest fall off past 20. Returns the new list. */
export function addHistoryDir(dir: string, store: KeyValueStore | null = pageStore()): string[] {
  const current = readHistoryDirs(store);
  let list = current;
  if (dir.trim() !== '') {
    const key = extraFolderKey(dir);
    list = [dir, ...current.filter((other) => extraFolderKey(other) !== key)].slice(0, HISTORY_DIRS_LIMIT);
  }
  write(store, HISTORY_DIRS_KEY, list);
  return list;
}

/** The session folders removed from the history without deleting them, newest first. */
export function readHiddenSessions(store: KeyValueStore | null = pageStore()): string[] {
  return readTextList(store, HISTORY_HIDDEN_KEY, (dir) => sessionFolderKey(dir) !== '', HISTORY_HIDDEN_LIMIT);
}

/** Hides a session folder from the history; false when the list could not be saved. */
export function hideSession(dir: string, store: KeyValueStore | null = pageStore()): boolean {
  const current = readHiddenSessions(store);
  const list =
    sessionFolderKey(dir) === ''
      ? current
      : [dir, ...current.filter((other) => !sameSessionFolder(other, dir))].slice(0, HISTORY_HIDDEN_LIMIT);
  return write(store, HISTORY_HIDDEN_KEY, list);
}

/** The history without the hidden sessions. */
export function filterHidden<T extends { dir: string }>(entries: readonly T[], hidden: readonly string[]): T[] {
  const keys = new Set(hidden.map(sessionFolderKey).filter((key) => key !== ''));
  if (keys.size === 0) return [...entries];
  return entries.filter((entry) => !keys.has(sessionFolderKey(entry.dir)));
}
