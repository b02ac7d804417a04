// SPDX-License-Identifier: MIT
// Paths and names: which files count as songs, and the slugs that name exports.
import { listText } from '../common/messages';

/** Accepted song extensions, lower case; also the file dialog's filter, in this order. */
export const MEDIA_EXTENSIONS = [
  'mp3',
  'wav',
  'flac',
  'm4a',
  'aac',
  'ogg',
  'wma',
  'aiff',
  'aif',
  'opus',
  'mp4',
  'mov',
  'mkv',
  'webm',
  'avi',
  'm4v',
] as const;

/** The last non-empty part of a path split on both separators, else the path. */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

/** The base name without its last extension; a name whose only dot leads keeps it. */
export function stemName(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? name : name.slice(0, dot);
}

/**
 * The text after the last dot of the base name, lower-cased; empty without
 * a dot, and for a name whose only dot leads (".mp3"): the system, the
 * engine and the native side read such a name as a hidden file with no
 * extension, and the page reads it as they do.
 */
export function extension(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/**
 * Why a file named only a dot and a media extension (".mp3") cannot be
 * taken, or null for any other name.
 */
export function bareExtensionReason(path: string): string | null {
  const name = baseName(path);
  if (name.lastIndexOf('.') !== 0 || !(MEDIA_EXTENSIONS as readonly string[]).includes(name.slice(1).toLowerCase())) return null;
  return `No se pudo abrir el archivo: el nombre de «${name}» no tiene nada delante de la extensión y la aplicación no puede usarlo. Cámbiale el nombre y vuelve a intentarlo.`;
}

/**
 * Characters that leave nothing to see in a name: white space, dots,
 * control and format characters and the other invisible ones (fillers,
 * the blank braille pattern).
 */
const UNSEEN = /^[\s.\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\u2800]*$/u;

const RUN_WORDS: Readonly<Record<string, readonly [one: string, many: string]>> = {
  ' ': ['espacio', 'espacios'],
  '\u00a0': ['espacio de no separación', 'espacios de no separación'],
  '.': ['punto', 'puntos'],
  '\t': ['tabulación', 'tabulaciones'],
};

/** The characters of a name, run by run: "3 espacios", "punto y espacio". */
function spelled(name: string): string {
  const runs: { char: string; count: number }[] = [];
  for (const char of name) {
    const last = runs[runs.length - 1];
    if (last && last.char === char) last.count += 1;
    else runs.push({ char, count: 1 });
  }
  const words = runs.map(({ char, count }) => {
    const code = `U+${char.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}`;
    const [one, many] = RUN_WORDS[char] ?? [`carácter ${code}`, `caracteres ${code}`];
    return count === 1 ? one : `${count} ${many}`;
  });
  return listText(words);
}

/**
 * A song's name as the screens show and read it: the name itself, unless
 * it has nothing to see (only blanks, dots or invisible characters), which
 * would give rows and buttons no one can tell apart by eye or by ear; such
 * a name is spelled out: "nombre sin letras (3 espacios)".
 */
export function shownName(name: string): string {
  if (name === '') return 'sin nombre';
  return UNSEEN.test(name) ? `nombre sin letras (${spelled(name)})` : name;
}

/** The song name of a path (its base name without the extension), as shown. */
export function shownSongName(path: string): string {
  return shownName(stemName(path));
}

/** The file name of a path as shown: its song name spelled out when needed, then its extension. */
export function shownFileName(path: string): string {
  const name = baseName(path);
  const stem = stemName(path);
  return stem === name ? shownName(name) : `${shownName(stem)}${name.slice(stem.length)}`;
}

export function isMedia(path: string): boolean {
  return (MEDIA_EXTENSIONS as readonly string[]).includes(extension(path));
}

export function fileTypeLabel(path: string): string {
  return extension(path).toUpperCase();
}

/** Accents dropped, lower case, every run of other characters one dash. */
export function slug(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

/** The name of a song's multi-stem export. */
export function stemsLabel(path: string): string {
  return slug(stemName(path)) || 'stems';
}
