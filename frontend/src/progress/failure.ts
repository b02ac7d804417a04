// SPDX-License-Identifier: MIT
// A failed separation as the page tells it: a short Spanish cause, and the
// worker's own words (FFmpeg's log, a Python error, often English and many
// lines long) kept apart as the detail, for the alert's details and reports.

export interface FailureText {
  /** The short cause shown and said. */
  text: string;
  /** The worker's own words, when the cause does not say them all. */
  detail: string | null;
}

export const UNREADABLE_SONG = 'No se pudo leer el audio: el archivo está dañado o no es un archivo de audio.';
export const UNKNOWN_CAUSE = 'La separación no pudo completarse.';

/** The causes recognised in a worker's words, first match wins. */
const CAUSES: readonly { pattern: RegExp; text: string }[] = [
  { pattern: /no space left on device|ENOSPC/i, text: 'No queda espacio en el disco. Libera espacio y vuelve a intentarlo.' },
  { pattern: /permission denied|EACCES|operation not permitted/i, text: 'No hay permiso para leer la canción o escribir en la carpeta de destino.' },
  {
    pattern: /out of memory|MemoryError|cannot allocate memory|bad_alloc/i,
    text: 'El equipo se quedó sin memoria. Cierra otros programas o elige una separación más rápida.',
  },
  { pattern: /ffmpeg not found/i, text: 'Falta el componente que lee audio y vídeo. Vuelve a ejecutar el instalador para repararlo.' },
  { pattern: /no audio track|no audio samples|does not contain any stream|matches no streams/i, text: 'El archivo no tiene sonido que separar.' },
  {
    pattern:
      /invalid data found|header missing|moov atom not found|could not find codec|error while decoding|error opening input|failed to read|unsupported input type|ffmpeg failed|\[\w+ @ 0x/i,
    text: UNREADABLE_SONG,
  },
];

// The app's own note on a folder that stayed; it goes on after the cause.
const KEPT_FOLDER = /Se ha conservado la carpeta «[^»]*» porque contiene otros archivos\./;
// One short Spanish sentence of the app's own (a refusal, a folder that
// cannot be written): it is the cause as it stands.
const OWN_SENTENCE = /^(No se |No hay |No queda |No es |El |La |Los |Las |Ya hay |Tu |Se |Falta|TRAKO |Separación |Sin )/;
const OWN_MAX_CHARS = 300;

/** The cause of a failed separation from its error text (the worker's, or the app's). */
export function failureCause(raw: string): FailureText {
  const whole = raw.trim();
  if (whole === '') return { text: UNKNOWN_CAUSE, detail: null };
  if (OWN_SENTENCE.test(whole) && !whole.includes('\n') && whole.length <= OWN_MAX_CHARS && !/\[\w+ @ 0x/.test(whole)) {
    return { text: whole, detail: null };
  }
  const kept = KEPT_FOLDER.exec(whole)?.[0];
  const cause = CAUSES.find((entry) => entry.pattern.test(whole))?.text ?? UNKNOWN_CAUSE;
  return { text: kept ? `${cause} ${kept}` : cause, detail: whole };
}
