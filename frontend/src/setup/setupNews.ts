// SPDX-License-Identifier: MIT
// What the set-up screen says by itself as the install moves on: its start,
// each package's quarters as they are passed (not every percent), a pause
// and a resume. Its failure is its alert, and its end the root's word that
// TRAKO is ready. A package's size is known only once its download starts,
// so the quarters are each package's own.
import { percentOf, timeLeftText, type EnginePhase, type EngineRow } from '../controllers/engine';

/** The shares of a package said as they are passed, in per cent. */
export const MILESTONES = [25, 50, 75] as const;

/** What was said last: only a change is said again. */
export interface SetupHeard {
  phase: EnginePhase | null;
  /** The last quarter said of each package, by file name. */
  passed: Readonly<Record<string, number>>;
}

export const NOTHING_SAID: SetupHeard = { phase: null, passed: {} };

function passedOf(row: EngineRow): number {
  const pct = row.state === 'done' ? 100 : percentOf(row);
  return MILESTONES.filter((m) => pct >= m).at(-1) ?? 0;
}

function allPassed(rows: readonly EngineRow[]): Record<string, number> {
  return Object.fromEntries(rows.map((row) => [row.file, passedOf(row)]));
}

/** What is said as the set-up moves from what was `heard` to `phase` and `rows`. */
export function setupNews(
  heard: SetupHeard,
  phase: EnginePhase,
  rows: readonly EngineRow[],
  speed: number,
): { heard: SetupHeard; said: string | null } {
  const moving = rows.find((row) => row.state === 'downloading' || row.state === 'paused');
  if (phase === 'running' && heard.phase !== 'running') {
    const resumed = heard.phase === 'paused';
    const said = resumed
      ? 'Descarga reanudada.'
      : `Preparando TRAKO: descargando ${rows.length} ${rows.length === 1 ? 'paquete' : 'paquetes'}.`;
    // A new start says no quarter already passed before it.
    return { heard: { phase, passed: resumed ? heard.passed : allPassed(rows) }, said };
  }
  if (phase === 'paused' && heard.phase !== 'paused') {
    const where = moving ? `: ${moving.label}, al ${percentOf(moving)} %` : '';
    return { heard: { ...heard, phase }, said: `Descarga en pausa${where}.` };
  }
  if (phase !== 'running') return { heard: { ...heard, phase }, said: null };
  const row = rows.find((r) => r.state === 'downloading' && passedOf(r) > (heard.passed[r.file] ?? 0));
  if (!row) return { heard: { ...heard, phase }, said: null };
  const quarter = passedOf(row);
  const left = timeLeftText(row.total - row.received, speed);
  return {
    heard: { phase, passed: { ...heard.passed, [row.file]: quarter } },
    said: `${row.label}: ${quarter} %${left ? `, ${left}` : ''}.`,
  };
}
