// SPDX-License-Identifier: MIT
// Waveform drawing: peaks folded into one column per 2 px, smoothed, and drawn
// as a mirrored shape with the played part in full colour.
import type { WaveformPeaks } from '../bridge/ipc';

export const CENTRE_LINE = '#23262E';
export const DEFAULT_WAVE = '#EDEEF0';
export const DIM_PLAYED = '#3A3F4B';
export const DIM_UNPLAYED = '#2A2E37';
export const PLAYHEAD = '#EDEEF0';

/** Column values for a layout width: the largest peak under each column, then smoothed. */
export function columnValues(data: WaveformPeaks | null, width: number): number[] {
  const n = Math.max(2, Math.floor(width / 2));
  const raw = new Array<number>(n).fill(0);
  if (data && data.secondsPerPeak > 0 && data.duration > 0) {
    const { peaks, duration, secondsPerPeak } = data;
    for (let i = 0; i < n; i += 1) {
      const from = Math.floor(((i / n) * duration) / secondsPerPeak);
      const to = Math.min(peaks.length, Math.max(from + 1, Math.ceil((((i + 1) / n) * duration) / secondsPerPeak)));
      let top = 0;
      for (let k = from; k < to; k += 1) top = Math.max(top, peaks[k] ?? 0);
      raw[i] = top;
    }
  }
  return raw.map((v, i) => (2 * v + (raw[i - 1] ?? v) + (raw[i + 1] ?? v)) / 4);
}

export function amplitude(v: number, height: number): number {
  return Math.max(0.6, Math.pow(v, 0.8) * (height / 2 - 2));
}

function shape(ctx: CanvasRenderingContext2D, a: readonly number[], width: number, mid: number): void {
  const n = a.length;
  const w = width / n;
  const at = (i: number) => a[i] ?? 0;
  ctx.beginPath();
  ctx.moveTo(0, mid - at(0));
  for (let i = 1; i < n; i += 1) ctx.quadraticCurveTo((i - 1) * w, mid - at(i - 1), (i - 0.5) * w, mid - (at(i - 1) + at(i)) / 2);
  ctx.lineTo(width, mid - at(n - 1));
  ctx.lineTo(width, mid + at(n - 1));
  for (let i = n - 1; i >= 1; i -= 1) ctx.quadraticCurveTo(i * w, mid + at(i), (i - 0.5) * w, mid + (at(i - 1) + at(i)) / 2);
  ctx.lineTo(0, mid + at(0));
  ctx.closePath();
}

/** The still part of a waveform: the centre line and the whole shape in one fill. */
export function paintLayer(
  ctx: CanvasRenderingContext2D,
  amplitudes: readonly number[],
  width: number,
  height: number,
  fill: string,
  centreLine: boolean,
): void {
  const mid = height / 2;
  ctx.clearRect(0, 0, width, height);
  if (centreLine) {
    ctx.fillStyle = CENTRE_LINE;
    ctx.fillRect(0, mid - 0.5, width, 1);
  }
  shape(ctx, amplitudes, width, mid);
  ctx.fillStyle = fill;
  ctx.fill();
}

export function unplayedFill(colour: string, dimmed: boolean): string {
  return dimmed ? DIM_UNPLAYED : `${colour}55`;
}

export function playedFill(colour: string, dimmed: boolean): string {
  return dimmed ? DIM_PLAYED : colour;
}

/** How far along `width` px the point `time` of `duration` lies, kept within it: the playhead's x, or a label's lean. */
export function playheadX(time: number, duration: number, width: number): number {
  if (!(duration > 0)) return 0;
  return width * Math.min(1, Math.max(0, time / duration));
}
