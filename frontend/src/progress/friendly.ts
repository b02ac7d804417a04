// SPDX-License-Identifier: MIT
// The worker's progress messages rewritten into short Spanish sentences that
// name no model or engine.

// `\w` stays ASCII: the expressions carry no `u` flag.
const HIDE = /BS-?RoFormer|Mel-?RoFormer|RoFormer|htdemucs\w*|Demucs|DrumSep|MDX\w*|FFmpeg|DirectML|CUDA|karaoke|Premium|Multi 6|híbridos?/i;
const HIDE_ALL = new RegExp(HIDE.source, 'gi');

interface Rewrite {
  pattern: RegExp;
  replacement: string;
}

const REWRITES: readonly Rewrite[] = [
  { pattern: /^No se encuentra FFmpeg.*/i, replacement: 'Falta el componente que lee audio y vídeo. Vuelve a ejecutar el instalador para repararlo.' },
  { pattern: /^Listo · (?:NVIDIA CUDA|DirectML[^·]*) · (.+)$/, replacement: 'Listo · Aceleración por GPU · $1' },
  { pattern: /DirectML no soportado/i, replacement: 'Una etapa se procesa en CPU en este equipo' },
  { pattern: /^Cargando .*karaoke/i, replacement: 'Cargando el modelo de coros' },
  { pattern: /karaoke/i, replacement: 'Separando voz principal y coros' },
  { pattern: /^Cargando .*DrumSep/i, replacement: 'Cargando el modelo de batería' },
  { pattern: /DrumSep/i, replacement: 'Separando el kit de batería' },
  { pattern: /^Cargando .*RoFormer/i, replacement: 'Cargando el modelo de voz' },
  { pattern: /RoFormer/i, replacement: 'Aislando la voz' },
  { pattern: /^Cargando .*Demucs/i, replacement: 'Cargando los modelos' },
  { pattern: /Demucs/i, replacement: 'Separando las pistas' },
  { pattern: /FFmpeg/i, replacement: 'Preparando el audio' },
  { pattern: /^Escribiendo voz e instrumental/i, replacement: 'Escribiendo voz e instrumental' },
  { pattern: /^Escribiendo stems (?:Multi 6|híbridos)/i, replacement: 'Escribiendo las pistas' },
];

export const FALLBACK_MESSAGE = 'Procesando el audio';

const TIME_SUFFIX = /\s+·\s+(\d+:\d{2})$/;

export function friendlyMessage(message: string): string {
  const suffix = TIME_SUFFIX.exec(message);
  const core = suffix ? message.slice(0, suffix.index) : message;
  if (!HIDE.test(core)) return message;
  let result: string | null = null;
  for (const { pattern, replacement } of REWRITES) {
    if (!pattern.test(core)) continue;
    result = replacement.includes('$1')
      ? core.replace(pattern, (_match, group: string) => replacement.replace('$1', group))
      : replacement;
    break;
  }
  if (result === null) {
    result = core.replace(HIDE_ALL, '').replace(/\s+/g, ' ').trim() || FALLBACK_MESSAGE;
  }
  return suffix ? `${result} · ${suffix[1]}` : result;
}
