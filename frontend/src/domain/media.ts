// SPDX-License-Identifier: MIT
// Paths and names: which files count as songs, and the slugs that name exports.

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
