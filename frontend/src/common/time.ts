// SPDX-License-Identifier: MIT
// Every time text of the interface. Minutes are never wrapped into hours except
// in the processing clock.

/**
 * The page's clock for every duration it shows or judges, in milliseconds
 * from an arbitrary start: it stands still while the machine sleeps and
 * moves with neither a wall clock set forward or back nor a change of zone,
 * as Date.now() does.
 */
export function monotonicNow(): number {
  return performance.now();
}

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

/** "m:ss" for a number of seconds (65 gives 1:05, 4500 gives 75:00); "0:00" for bad input. */
export function timeText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  return `${Math.floor(seconds / 60)}:${pad2(Math.floor(seconds % 60))}`;
}

/** "m:ss.t" in tenths, rounding carried (59.96 gives 1:00.0); "0:00.0" for bad input. */
export function formatTrimTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00.0';
  const tenths = Math.round(seconds * 10);
  const minutes = Math.floor(tenths / 600);
  const rest = tenths % 600;
  return `${minutes}:${pad2(Math.floor(rest / 10))}.${rest % 10}`;
}

/** The processing clock: "mm:ss", or "h:mm:ss" from one hour on; "00:00" without a start (both monotonicNow() times). */
export function elapsedText(startedAt: number | null | undefined, now: number): string {
  if (startedAt === null || startedAt === undefined || !Number.isFinite(startedAt)) return '00:00';
  const total = Math.max(0, Math.floor((now - startedAt) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(seconds)}` : `${pad2(minutes)}:${pad2(seconds)}`;
}
