// SPDX-License-Identifier: MIT
// What the set-up screen says by itself as the install moves on: its start,
// a few milestones of the whole download (not every percent), a pause and a
// resume. Its failure is its alert, and its end the root's word that TRAKO
// is ready.
import { formatSize, timeLeftText, type EnginePhase, type EngineRow } from '../controllers/engine';

/** The whole download's share said as it is passed, in per cent. */
export const MILESTONES = [25, 50, 75] as const;

/** What was said last: only a change is said again. */
export interface SetupHeard {
  phase: EnginePhase | null;
  /** The last milestone said, 0 before the first. */
  milestone: number;
}

export const NOTHING_SAID: SetupHeard = { phase: null, milestone: 0 };

/** The bytes of the whole download, received and in all; a finished row counts whole. */
export function downloadTotals(rows: readonly EngineRow[]): { received: number; total: number } {
  let received = 0;
  let total = 0;
  for (const row of rows) {
    if (!(row.total > 0)) continue;
    total += row.total;
    received += row.state === 'done' ? row.total : Math.min(row.received, row.total);
  }
  return { received, total };
}

function startText(rows: readonly EngineRow[], total: number): string {
  const packages = `${rows.length} ${rows.length === 1 ? 'paquete' : 'paquetes'}`;
  return `Preparando TRAKO: descargando ${total > 0 ? `${packages}, ${formatSize(total)}` : packages}.`;
}

/** What is said as the set-up moves from what was `heard` to `phase` and `rows`. */
export function setupNews(
  heard: SetupHeard,
  phase: EnginePhase,
  rows: readonly EngineRow[],
  speed: number,
): { heard: SetupHeard; said: string | null } {
  const { received, total } = downloadTotals(rows);
  const share = total > 0 ? (received * 100) / total : 0;
  const passed = MILESTONES.filter((m) => share >= m).at(-1) ?? 0;
  let said: string | null = null;
  let milestone = heard.milestone;
  if (phase === 'running' && heard.phase !== 'running') {
    said = heard.phase === 'paused' ? 'Descarga reanudada.' : startText(rows, total);
    if (heard.phase !== 'paused') milestone = passed;
  } else if (phase === 'paused' && heard.phase !== 'paused') {
    said = `Descarga en pausa, al ${Math.floor(share)} %.`;
  } else if (phase === 'running' && passed > milestone) {
    const left = timeLeftText(total - received, speed);
    said = `Descargado el ${passed} %${left ? `, ${left}` : ''}.`;
    milestone = passed;
  }
  return { heard: { phase, milestone }, said };
}
