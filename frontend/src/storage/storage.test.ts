// SPDX-License-Identifier: MIT
import { describe, expect, it } from 'vitest';
import {
  HISTORY_DIRS_KEY,
  HISTORY_HIDDEN_KEY,
  PREFERENCES_KEY,
  addHistoryDir,
  extraFolderKey,
  filterHidden,
  hideSession,
  pageStore,
  readHiddenSessions,
  readHistoryDirs,
  readPreferences,
  sessionFolderKey,
  writePreferences,
  type KeyValueStore,
} from './storage';

class MemoryStore implements KeyValueStore {
  readonly values = new Map<string, string>();
  constructor(initial: Record<string, string> = {}) {
    for (const [key, value] of Object.entries(initial)) this.values.set(key, value);
  }
  getItem(key: string): string | null {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.values.set(key, value);
  }
  json(key: string): unknown {
    return JSON.parse(this.values.get(key) ?? 'null');
  }
}

/** A storage that is disabled: every call throws. */
const broken: KeyValueStore = {
  getItem: () => {
    throw new Error('SecurityError');
  },
  setItem: () => {
    throw new Error('QuotaExceededError');
  },
};

describe('preferences', () => {
  it.each<[string | undefined, object]>([
    [undefined, { model: 'quality', format: 'flac', saveDir: '' }],
    ['{"model":"mystery","format":"ogg","saveDir":"/Users/dj/Stems"}', { model: 'quality', format: 'flac', saveDir: '/Users/dj/Stems' }],
    ['{"model":"kit_dj","format":"mp3","saveDir":7}', { model: 'kit_dj', format: 'mp3', saveDir: '' }],
    ['{"model":"Kit_DJ","format":"WAV"}', { model: 'quality', format: 'flac', saveDir: '' }],
    ['not json', { model: 'quality', format: 'flac', saveDir: '' }],
    ['["fast","wav"]', { model: 'quality', format: 'flac', saveDir: '' }],
    ['null', { model: 'quality', format: 'flac', saveDir: '' }],
  ])('stored %j reads as %j', (stored, expected) => {
    const store = new MemoryStore(stored === undefined ? {} : { [PREFERENCES_KEY]: stored });
    expect(readPreferences(store)).toEqual(expected);
  });

  it('writes the three members and ignores a failing storage', () => {
    const store = new MemoryStore();
    writePreferences({ model: 'six', format: 'wav', saveDir: '/s' }, store);
    expect(store.json(PREFERENCES_KEY)).toEqual({ model: 'six', format: 'wav', saveDir: '/s' });
    expect(() => writePreferences({ model: 'six', format: 'wav', saveDir: '' }, broken)).not.toThrow();
    expect(readPreferences(broken)).toEqual({ model: 'quality', format: 'flac', saveDir: '' });
    expect(readPreferences(null)).toEqual({ model: 'quality', format: 'flac', saveDir: '' });
  });

  it('reads the defaults where there is no page storage at all', () => {
    expect(pageStore()).toBeNull();
    expect(readPreferences()).toEqual({ model: 'quality', format: 'flac', saveDir: '' });
  });
});

describe('folder keys', () => {
  it.each([
    ['  /Users/DJ/Stems//  ', '/users/dj/stems', '/users/dj/stems'],
    ['C:\\Music\\Stems\\', 'c:\\music\\stems', 'c:/music/stems'],
    ['C:/Music\\\\Stems', 'c:/music\\\\stems', 'c:/music/stems'],
    ['/', '', ''],
    ['   ', '', ''],
  ])('%j: extra folder key %j, session key %j', (path, extra, session) => {
    expect(extraFolderKey(path)).toBe(extra);
    expect(sessionFolderKey(path)).toBe(session);
  });
});

describe('history folders', () => {
  it('keeps one entry for a folder given with a trailing slash and then in another case, written the second way, first', () => {
    const store = new MemoryStore({ [HISTORY_DIRS_KEY]: '["/older"]' });
    addHistoryDir('/Users/dj/Stems/', store);
    expect(addHistoryDir('/users/DJ/stems', store)).toEqual(['/users/DJ/stems', '/older']);
    expect(store.json(HISTORY_DIRS_KEY)).toEqual(['/users/DJ/stems', '/older']);
  });

  it('keeps two folders that differ only in the direction of an inner separator', () => {
    const store = new MemoryStore();
    addHistoryDir('C:/Music/Stems', store);
    expect(addHistoryDir('C:\\Music\\Stems', store)).toEqual(['C:\\Music\\Stems', 'C:/Music/Stems']);
  });

  it('pushes out the oldest when a 21st distinct folder arrives', () => {
    const store = new MemoryStore();
    for (let i = 1; i <= 21; i += 1) addHistoryDir(`/f${i}`, store);
    const dirs = readHistoryDirs(store);
    expect(dirs).toHaveLength(20);
    expect(dirs[0]).toBe('/f21');
    expect(dirs).not.toContain('/f1');
  });

  it.each([
    ['{"a":1}', []],
    ['not json', []],
    ['["/a", 3, "  ", null, "/b", "/a"]', ['/a', '/b', '/a']],
  ])('reads stored %j as %j', (stored, expected) => {
    expect(readHistoryDirs(new MemoryStore({ [HISTORY_DIRS_KEY]: stored }))).toEqual(expected);
  });

  it('writes the cleaned list unchanged when a blank folder is added', () => {
    const store = new MemoryStore({ [HISTORY_DIRS_KEY]: '["/a", 5, "/b"]' });
    expect(addHistoryDir('  ', store)).toEqual(['/a', '/b']);
    expect(store.json(HISTORY_DIRS_KEY)).toEqual(['/a', '/b']);
  });

  it('cuts a long stored list to its first 20 entries on reading', () => {
    const list = Array.from({ length: 25 }, (_, i) => `/d${i}`);
    expect(readHistoryDirs(new MemoryStore({ [HISTORY_DIRS_KEY]: JSON.stringify(list) }))).toEqual(list.slice(0, 20));
  });
});

describe('hidden sessions', () => {
  it('treats separator direction, case and a trailing separator as the same session', () => {
    const store = new MemoryStore();
    expect(hideSession('C:\\Jobs\\Song-1\\', store)).toBe(true);
    expect(hideSession('c:/jobs//song-1', store)).toBe(true);
    expect(readHiddenSessions(store)).toEqual(['c:/jobs//song-1']);
  });

  it('pushes out the oldest hidden session at the 501st, which then shows in the history again', () => {
    const store = new MemoryStore();
    for (let i = 1; i <= 501; i += 1) hideSession(`/jobs/s${i}`, store);
    const hidden = readHiddenSessions(store);
    expect(hidden).toHaveLength(500);
    expect(hidden[0]).toBe('/jobs/s501');
    const entries = [{ dir: '/jobs/s1' }, { dir: '/jobs/s2' }, { dir: '/JOBS/S501/' }];
    expect(filterHidden(entries, hidden)).toEqual([{ dir: '/jobs/s1' }]);
  });

  it('reports a failed write to the caller', () => {
    expect(hideSession('/jobs/a', broken)).toBe(false);
    expect(hideSession('/jobs/a', null)).toBe(false);
  });

  it('writes the cleaned list unchanged for a folder without a key', () => {
    const store = new MemoryStore({ [HISTORY_HIDDEN_KEY]: '["/jobs/a", "/", 4]' });
    expect(hideSession('  ', store)).toBe(true);
    expect(store.json(HISTORY_HIDDEN_KEY)).toEqual(['/jobs/a']);
  });

  it('drops nothing with no hidden sessions', () => {
    const entries = [{ dir: '/a' }, { dir: '' }];
    expect(filterHidden(entries, ['/', ''])).toEqual(entries);
  });
});
