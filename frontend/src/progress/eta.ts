// SPDX-License-Identifier: MIT
// Time-left words, extrapolated in a straight line from the time spent so far.

export const ETA_CALCULATING = 'calculando el tiempo';

// Below 3 % or 8 s the extrapolation is mostly noise.
const MIN_PCT = 3;
const MIN_ELAPSED_MS = 8000;

export function etaText(pct: number, elapsedMs: number): string {
  if (pct >= 100) return 'terminando';
  if (!(pct >= MIN_PCT) || !(elapsedMs >= MIN_ELAPSED_MS)) return ETA_CALCULATING;
  const remainingSeconds = (elapsedMs * (100 - pct)) / pct / 1000;
  if (remainingSeconds < 60) return 'queda menos de 1 min';
  // The tolerance keeps float noise (60.0000001 s) from adding a whole minute.
  const minutes = Math.ceil(remainingSeconds / 60 - 1e-9);
  if (minutes === 1) return 'queda 1 min';
  if (minutes < 60) return `quedan ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `quedan ${hours} h` : `quedan ${hours} h ${rest} min`;
}

/** The card form: "calculando", "1 min", "3 h 5 min", "terminando". */
export function shortEta(pct: number, elapsedMs: number): string {
  const text = etaText(pct, elapsedMs);
  if (text === ETA_CALCULATING) return 'calculando';
  return text.replace(/^(quedan|queda) /, '');
}

export function separatingLine(pct: number, elapsedMs: number): string {
  return `Separando · ${Math.round(pct)} % · ${etaText(pct, elapsedMs)}`;
}
