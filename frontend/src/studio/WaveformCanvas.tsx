// SPDX-License-Identifier: MIT
// One waveform on a 2D canvas. The shape is drawn once into two still layers
// (unplayed and played colour); a frame only copies them and the playhead.
import { useEffect, useRef, type MouseEvent } from 'react';
import type { WaveformPeaks } from '../bridge/ipc';
import { DEFAULT_WAVE, PLAYHEAD, amplitude, columnValues, paintLayer, playedFill, playheadX, unplayedFill } from './waveform';

/** Least time between two painted frames while playing. */
export const FRAME_MS = 33;
export const PENDING_LABEL = 'Onda de audio pendiente de cargar';

/** Where a waveform reads the playhead: the stem player. */
export interface WaveClock {
  subscribe(listener: () => void): () => void;
  /** The time last reported, shown while paused. */
  getState(): { currentTime: number };
  /** The time read from the media, for the frames drawn while playing. */
  getCurrentTime(): number;
}

interface Props {
  data: WaveformPeaks | null;
  playing: boolean;
  clock: WaveClock;
  colour?: string;
  dimmed?: boolean;
  label: string;
  /** Called with the click's horizontal fraction. */
  onSeek?: (fraction: number) => void;
  className?: string;
}

interface Layers {
  width: number;
  height: number;
  scale: number;
  unplayed: HTMLCanvasElement;
  played: HTMLCanvasElement;
}

/**
 * Still layers that waveforms gave back, sized 0, for the next ones to take:
 * the Studio's layers are the same few canvases from one visit to the next
 * instead of new elements, each with its context, every time.
 */
const spareLayers: HTMLCanvasElement[] = [];
/** Two per waveform of the largest Studio (twelve stems and the song). */
const SPARE_LAYERS = 26;

function giveBack(canvas: HTMLCanvasElement): void {
  canvas.width = 0;
  canvas.height = 0;
  if (spareLayers.length < SPARE_LAYERS && !spareLayers.includes(canvas)) spareLayers.push(canvas);
}

/** A still layer of this size: `reuse` cleared and resized, else a spare one or a new canvas. */
function layer(width: number, height: number, reuse?: HTMLCanvasElement): HTMLCanvasElement {
  const canvas = reuse ?? spareLayers.pop() ?? document.createElement('canvas');
  // Setting the size clears the canvas, even to the same size.
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

export function WaveformCanvas({
  data,
  playing,
  clock,
  colour = DEFAULT_WAVE,
  dimmed = false,
  label,
  onSeek,
  className = 'waveform',
}: Props) {
  const ref = useRef<HTMLCanvasElement>(null);
  const layers = useRef<Layers | null>(null);
  const columns = useRef<{ width: number; data: WaveformPeaks | null; values: number[] } | null>(null);
  const live = useRef({ data, playing, clock, colour, dimmed });
  live.current = { data, playing, clock, colour, dimmed };
  // The element's layout size, from the resize observer once it has
  // reported: frames read no layout.
  const size = useRef<{ width: number; height: number } | null>(null);
  const paintRef = useRef<(rebuild: boolean) => void>(() => undefined);

  paintRef.current = (rebuild: boolean) => {
    const canvas = ref.current;
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    const box = size.current ?? canvas.getBoundingClientRect();
    const width = box.width;
    const height = box.height;
    if (width <= 0 || height <= 0) return;
    const scale = Math.min(globalThis.devicePixelRatio || 1, 2);
    const bufW = Math.round(width * scale);
    const bufH = Math.round(height * scale);
    if (canvas.width !== bufW || canvas.height !== bufH) {
      canvas.width = bufW;
      canvas.height = bufH;
    }
    const now = live.current;
    let cols = columns.current;
    if (!cols || cols.width !== width || cols.data !== now.data) {
      cols = { width, data: now.data, values: columnValues(now.data, width) };
      columns.current = cols;
      rebuild = true;
    }
    let still = layers.current;
    if (rebuild || !still || still.unplayed.width !== bufW || still.unplayed.height !== bufH) {
      const amps = cols.values.map((v) => amplitude(v, height));
      // The same two canvases for the component's life: new ones for each
      // repaint would each hold their pixels until the garbage collector.
      still = {
        width,
        height,
        scale,
        unplayed: layer(bufW, bufH, still?.unplayed),
        played: layer(bufW, bufH, still?.played),
      };
      for (const [target, fill, line] of [
        [still.unplayed, unplayedFill(now.colour, now.dimmed), true],
        [still.played, playedFill(now.colour, now.dimmed), false],
      ] as const) {
        const lctx = target.getContext('2d');
        if (!lctx) continue;
        lctx.setTransform(scale, 0, 0, scale, 0, 0);
        paintLayer(lctx, amps, width, height, fill, line);
      }
      layers.current = still;
    }
    const duration = now.data?.duration ?? 0;
    const time = now.playing ? now.clock.getCurrentTime() : now.clock.getState().currentTime;
    const x = playheadX(time, duration, width);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, bufW, bufH);
    ctx.drawImage(still.unplayed, 0, 0);
    const px = Math.round(x * scale);
    if (px > 0) ctx.drawImage(still.played, 0, 0, px, bufH, 0, 0, px, bufH);
    ctx.fillStyle = PLAYHEAD;
    ctx.fillRect(Math.round(Math.min(x, width - 2) * scale), 0, Math.round(2 * scale), bufH);
  };

  // Data, colour and dimming repaint the still layers at once.
  useEffect(() => {
    paintRef.current(true);
  }, [data, colour, dimmed, playing]);

  // Paused: a frame for each new time, straight from the player rather than
  // through the Studio, which does not draw itself again for the time.
  useEffect(() => {
    if (playing) return;
    let shown = clock.getState().currentTime;
    paintRef.current(false);
    return clock.subscribe(() => {
      const time = clock.getState().currentTime;
      if (time === shown) return;
      shown = time;
      paintRef.current(false);
    });
  }, [clock, playing]);

  // Playing: frames every display refresh, painted at most every 33 ms while visible.
  useEffect(() => {
    if (!playing) return;
    let handle = 0;
    let last = 0;
    const step = (stamp: number) => {
      handle = requestAnimationFrame(step);
      if (document.visibilityState !== 'visible' || stamp - last < FRAME_MS) return;
      last = stamp;
      paintRef.current(false);
    };
    handle = requestAnimationFrame(step);
    return () => cancelAnimationFrame(handle);
  }, [playing]);

  // A new size or a page shown again paints at once.
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      const border = entry?.borderBoxSize?.[0];
      if (border) size.current = { width: border.inlineSize, height: border.blockSize };
      else if (entry) size.current = { width: entry.contentRect.width, height: entry.contentRect.height };
      paintRef.current(false);
    });
    observer.observe(canvas);
    const shown = () => {
      if (document.visibilityState === 'visible') paintRef.current(false);
    };
    document.addEventListener('visibilitychange', shown);
    return () => {
      observer.disconnect();
      document.removeEventListener('visibilitychange', shown);
      // The web view keeps a canvas's pixels until its garbage collector
      // frees the element, which left every Studio visit's canvases in the
      // page's process: a size of 0 gives them back at once, and the still
      // layers go to the next waveform.
      const still = layers.current;
      layers.current = null;
      canvas.width = 0;
      canvas.height = 0;
      if (still) {
        giveBack(still.unplayed);
        giveBack(still.played);
      }
    };
  }, []);

  const seekable = data !== null && onSeek !== undefined;
  const onClick = (event: MouseEvent<HTMLCanvasElement>) => {
    if (!seekable) return;
    const box = event.currentTarget.getBoundingClientRect();
    const f = box.width > 0 ? (event.clientX - box.left) / box.width : 0;
    onSeek(Math.min(1, Math.max(0, f)));
  };

  return (
    <canvas
      ref={ref}
      className={seekable ? `${className} seekable` : className}
      role="img"
      aria-label={data ? label : PENDING_LABEL}
      onClick={onClick}
    />
  );
}
