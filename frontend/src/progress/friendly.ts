// SPDX-License-Identifier: MIT
// The worker's progress messages rewritten into short Spanish sentences that
// name no model or engine.

// `\w` stays ASCII: the expressions carry no `u` flag.
const HIDE = /BS-?RoFormer|Mel-?RoFormer|RoFormer|htdemucs\w*|Demucs|DrumSep|MDX\w*|FFmpeg|DirectML|CUDA|karaoke|Premium|Multi 6|híbridos?/i;
const HIDE_ALL = new RegExp(HIDE.source, 'gi');

interface Rewrite {
  pattern: RegExp;
  replacement: string;
  /** The replacement names work in progress: a stage, never a failure. */
  stage?: true;
}

const REWRITES: readonly Rewrite[] = [
  { pattern: /^No se encuentra FFmpeg.*/i, replacement: 'Falta el componente que lee audio y vídeo. Vuelve a ejecutar el instalador para repararlo.' },
  { pattern: /^Listo · (?:NVIDIA CUDA|DirectML[^·]*) · (.+)$/, replacement: 'Listo · Aceleración por GPU · $1' },
  { pattern: /DirectML no soportado/i, replacement: 'Una etapa se procesa en CPU en este equipo' },
  { pattern: /^Cargando .*karaoke/i, replacement: 'Cargando el modelo de coros', stage: true },
  { pattern: /karaoke/i, replacement: 'Separando voz principal y coros', stage: true },
  { pattern: /^Cargando .*DrumSep/i, replacement: 'Cargando el modelo de batería', stage: true },
  { pattern: /DrumSep/i, replacement: 'Separando el kit de batería', stage: true },
  { pattern: /^Cargando .*RoFormer/i, replacement: 'Cargando el modelo de voz', stage: true },
  { pattern: /RoFormer/i, replacement: 'Aislando la voz', stage: true },
  { pattern: /^Cargando .*Demucs/i, replacement: 'Cargando los modelos', stage: true },
  { pattern: /Demucs/i, replacement: 'Separando las pistas', stage: true },
  { pattern: /FFmpeg/i, replacement: 'Preparando el audio', stage: true },
  { pattern: /^Escribiendo voz e instrumental/i, replacement: 'Escribiendo voz e instrumental', stage: true },
  { pattern: /^Escribiendo stems (?:Multi 6|híbridos)/i, replacement: 'Escribiendo las pistas', stage: true },
];

export const FALLBACK_MESSAGE = 'Procesando el audio';

const SEPARATOR = '·';

const TIME_SUFFIX = /\s+·\s+(\d+:\d{2})$/;

export function friendlyMessage(message: string): string {
  return rewrite(message).text;
}

/** A failed tool check as the engine dialog shows it: what failed and what to do, and the system's own words. */
export interface CheckMessage {
  text: string;
  /** The system's error text, for a problem report; none when the text says it all. */
  detail: string | null;
}

const REPAIR = 'Vuelve a ejecutar el instalador completo para repararlo y, si sigue fallando, repórtalo desde Ajustes.';

/** The check's failures that end with the system's error text, and the sentence each reads as. */
const CHECK_FAILURES: readonly { prefix: string; text: string }[] = [
  { prefix: 'El motor no pasó la comprobación:', text: `El motor de separación falló al comprobar este equipo. ${REPAIR}` },
  { prefix: 'No se pudo ejecutar preflight:', text: `No se pudo poner en marcha el motor de separación. ${REPAIR}` },
];

/**
 * The tool check's message as the engine dialog shows it. A failure that
 * carries the system's error text (in English, naming a library or a stage)
 * reads as a Spanish sentence of what failed and what to do, with that text
 * kept apart as the detail. Other messages go through the rewrites, except
 * where the rules give a stage: the check is no progress report, so it then
 * keeps its own words.
 */
export function checkMessage(message: string): CheckMessage {
  for (const failure of CHECK_FAILURES) {
    if (!message.startsWith(failure.prefix)) continue;
    const detail = message.slice(failure.prefix.length).trim();
    return { text: failure.text, detail: detail === '' ? null : detail };
  }
  const shown = rewrite(message);
  return { text: shown.stage ? message : shown.text, detail: null };
}

function rewrite(message: string): { text: string; stage: boolean } {
  const suffix = TIME_SUFFIX.exec(message);
  const core = suffix ? message.slice(0, suffix.index) : message;
  if (!HIDE.test(core)) return { text: message, stage: false };
  let result: string | null = null;
  let stage = false;
  for (const rule of REWRITES) {
    if (!rule.pattern.test(core)) continue;
    result = rule.replacement.includes('$1')
      ? core.replace(rule.pattern, (_match, group: string) => rule.replacement.replace('$1', group))
      : rule.replacement;
    stage = rule.stage === true;
    break;
  }
  if (result === null) {
    // A separator whose neighbour was a hidden word goes with it: no text
    // starts or ends with one, nor holds two in a row.
    result = core
      .replace(HIDE_ALL, '')
      .split(SEPARATOR)
      .map((part) => part.replace(/\s+/g, ' ').trim())
      .filter((part) => part !== '')
      .join(' · ');
    if (result === '') {
      result = FALLBACK_MESSAGE;
      stage = true;
    }
  }
  return { text: suffix ? `${result} · ${suffix[1]}` : result, stage };
}
