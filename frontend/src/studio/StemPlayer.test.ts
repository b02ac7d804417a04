// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AudioRig, READ_FAILED, START_FAILED, StemPlayer, type PlayerMix } from './StemPlayer';

// A media element as the web view's behaves, as far as the player uses it:
// it plays at `speed` while `advance` moves the page's time on, a seek lands
// at once, and it ends at its file's length.
class FakeElement {
  src = '';
  volume = 1;
  readyState = 4;
  duration = NaN;
  /** The length of its file: where it ends. */
  file = NaN;
  seeking = false;
  paused = true;
  ended = false;
  playbackRate = 1;
  crossOrigin: string | null = null;
  preload = '';
  error: { code: number } | null = null;
  /** How fast its time runs while it plays: 0 stalls it, 10 is a runaway. */
  speed = 1;
  /** A start that is never answered. */
  silent = false;
  seeks: number[] = [];
  loads = 0;
  private time = 0;
  get currentTime(): number {
    return this.time;
  }
  set currentTime(time: number) {
    this.time = time;
    this.ended = false;
    this.seeks.push(time);
  }
  private readonly listeners = new Map<string, Set<() => void>>();
  addEventListener(name: string, listener: () => void): void {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(listener);
  }
  removeEventListener(name: string, listener: () => void): void {
    this.listeners.get(name)?.delete(listener);
  }
  dispatch(name: string): void {
    for (const listener of [...(this.listeners.get(name) ?? [])]) listener();
  }
  removeAttribute(): void {
    this.src = '';
  }
  load(): void {
    this.loads += 1;
  }
  pause(): void {
    this.paused = true;
  }
  play(): Promise<void> {
    this.paused = false;
    this.ended = false;
    return this.silent ? new Promise<void>(() => undefined) : Promise.resolve();
  }
  /** The file's metadata arrives. */
  meta(length: number): void {
    this.file = length;
    this.duration = length;
    this.dispatch('loadedmetadata');
  }
  step(seconds: number): void {
    if (this.paused) return;
    this.time += seconds * this.speed;
    if (Number.isFinite(this.file) && this.time >= this.file) {
      this.time = this.file;
      this.paused = true;
      this.ended = true;
      this.dispatch('ended');
    }
  }
}

const made: FakeElement[] = [];
let now = 0;

/** The page's time goes on by `ms`, in the player's check steps, every playing element with it. */
function advance(ms: number): void {
  for (let done = 0; done < ms; done += 5) {
    now += 5;
    for (const element of made) element.step(0.005);
    vi.advanceTimersByTime(5);
  }
}

const plain = (mixer: PlayerMix['mixer'] = {}, range: PlayerMix['range'] = null): PlayerMix => ({
  mixer,
  silences: {},
  range,
});

function playerOf(lengths: Record<string, number>): { player: StemPlayer; el: Record<string, FakeElement> } {
  const player = new StemPlayer((path) => path, new AudioRig(), () => now);
  player.load(Object.fromEntries(Object.keys(lengths).map((id) => [id, `/job/${id}.flac`])));
  const el: Record<string, FakeElement> = {};
  for (const element of made) {
    if (!element.src.startsWith('/job/')) continue; // the silent element
    const id = element.src.replace('/job/', '').replace('.flac', '');
    el[id] = element;
    element.meta(lengths[id]!);
  }
  player.setMix(plain());
  return { player, el };
}

/** How far each stem that should sound stands from the clock. */
function offsets(player: StemPlayer, el: Record<string, FakeElement>): Record<string, number> {
  const t = player.getCurrentTime();
  return Object.fromEntries(
    Object.entries(el)
      .filter(([, e]) => t < e.file - 0.1)
      .map(([id, e]) => [id, Math.abs(e.currentTime - t)]),
  );
}

function inStep(player: StemPlayer, el: Record<string, FakeElement>): boolean {
  return Object.values(offsets(player, el)).every((off) => off <= 0.02);
}

describe('StemPlayer', () => {
  beforeEach(() => {
    made.length = 0;
    now = 0;
    vi.useFakeTimers();
    vi.stubGlobal(
      'Audio',
      class extends FakeElement {
        constructor() {
          super();
          made.push(this);
        }
      },
    );
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('runs its clock from the stems that play, and starts a latecomer together with them', () => {
    const { player, el } = playerOf({ vocals: 60, drums: 60, bass: 60 });
    advance(2000); // the silent first start after the session loads
    expect(player.getCurrentTime()).toBe(0);
    expect(Object.values(el).map((e) => [e.paused, e.currentTime, e.volume])).toEqual([[true, 0, 1], [true, 0, 1], [true, 0, 1]]);
    el.bass!.speed = 0; // its start takes a while
    player.toggle();
    expect(player.getState().playing).toBe(true);
    advance(400);
    expect(player.getCurrentTime()).toBeGreaterThan(0.2);
    el.bass!.speed = 1;
    advance(2000);
    expect(inStep(player, el)).toBe(true);
    expect(player.getCurrentTime()).toBeGreaterThan(0.3);
    advance(5000);
    expect(inStep(player, el)).toBe(true);
  });

  // Whatever one stem does, the clock does not follow it: the stems regroup
  // where it stands and go on together once the stem plays again.
  const strays: [string, (e: FakeElement) => void][] = [
    ['stalls', (e) => (e.speed = 0)],
    ['runs away', (e) => (e.speed = 10)],
    ['jumps ahead', (e) => (e.currentTime = 128)],
    ['ends far short of its length', (e) => e.pause()],
  ];
  it.each(strays)('waits for a stem that %s, never following it, and goes on in step', (_, stray) => {
    const { player, el } = playerOf({ vocals: 200, drums: 200, bass: 200 });
    player.toggle();
    advance(1000);
    const before = player.getCurrentTime();
    stray(el.drums!);
    advance(300);
    expect(player.getCurrentTime()).toBeLessThan(before + 0.3);
    el.drums!.speed = 1;
    advance(2000);
    expect(inStep(player, el)).toBe(true);
    expect(player.getCurrentTime()).toBeGreaterThan(before + 0.5);
    expect(player.getState().error).toBeNull();
    expect(player.getState().duration).toBe(200);
  });

  it('takes neither an end nor a shorter length the element tells for a change of the file', () => {
    const { player, el } = playerOf({ vocals: 36, drums: 36 });
    player.toggle();
    advance(1000);
    // The web view tells a length of 6 s after a seek, and ends the stem there.
    player.seek(5);
    el.drums!.duration = 6;
    el.drums!.dispatch('durationchange');
    advance(1500);
    expect(player.getState().duration).toBe(36);
    expect(player.getState().error).toBeNull();
    expect(inStep(player, el)).toBe(true);
    expect(player.getCurrentTime()).toBeGreaterThan(6);
  });

  it('rests a stem past its end, silent, and brings it back in step when the position comes back', () => {
    const { player, el } = playerOf({ vocals: 24, drums: 12, bass: 36 });
    player.toggle();
    advance(500);
    player.seek(27);
    advance(500);
    expect(el.drums!.paused && el.vocals!.paused).toBe(true);
    expect(el.bass!.paused).toBe(false);
    expect(player.getCurrentTime()).toBeGreaterThan(27.2);
    player.seek(5);
    advance(500);
    expect(Object.keys(offsets(player, el)).sort()).toEqual(['bass', 'drums', 'vocals']);
    expect(inStep(player, el)).toBe(true);
  });

  it('plays on to the longest stem with the longest muted, then ends, and a play starts over', () => {
    const { player, el } = playerOf({ vocals: 24, bass: 36 });
    player.setMix(plain({ bass: { muted: true, solo: false, volume: 1 } }));
    expect(el.bass!.volume).toBe(0);
    player.toggle();
    advance(300);
    player.seek(27);
    advance(500);
    expect(player.getState().playing).toBe(true);
    player.seek(35.5);
    advance(1500);
    expect(player.getState()).toMatchObject({ playing: false, currentTime: 36 });
    expect(el.bass!.paused && el.vocals!.paused).toBe(true);
    player.toggle();
    advance(500);
    expect(player.getState().playing).toBe(true);
    expect(player.getCurrentTime()).toBeLessThan(1);
    expect(inStep(player, el)).toBe(true);
  });

  it('ends the song where every stem ends, when their lengths were told too long', () => {
    const { player, el } = playerOf({ vocals: 10, bass: 10 });
    for (const e of Object.values(el)) e.file = 8;
    player.seek(7);
    player.toggle();
    advance(3000);
    expect(player.getState().playing).toBe(false);
    expect(player.getCurrentTime()).toBeCloseTo(8, 1);
  });

  it('stops at the range end and starts again at its start', () => {
    const { player, el } = playerOf({ vocals: 60, bass: 60 });
    player.setMix(plain({}, { start: 2, end: 3 }));
    player.seek(2);
    player.toggle();
    advance(1500);
    expect(player.getState()).toMatchObject({ playing: false, currentTime: 3 });
    player.toggle();
    advance(200);
    expect(player.getCurrentTime()).toBeLessThan(2.3);
    expect(inStep(player, el)).toBe(true);
  });

  it('tells an unreadable stem and a refused start, stopping every stem', async () => {
    const { player, el } = playerOf({ vocals: 60, bass: 60 });
    player.toggle();
    advance(300);
    el.bass!.dispatch('error');
    expect(player.getState()).toMatchObject({ playing: false, error: READ_FAILED });
    expect(el.vocals!.paused).toBe(true);

    el.vocals!.play = () => Promise.reject(new Error('refused'));
    player.toggle();
    advance(100);
    await vi.advanceTimersByTimeAsync(0);
    expect(player.getState()).toMatchObject({ playing: false, error: START_FAILED });
    expect(el.bass!.paused).toBe(true);
  });

  it('gives up on a stem that never plays, within seconds', () => {
    const { player, el } = playerOf({ vocals: 60, bass: 60 });
    player.toggle();
    advance(300);
    el.bass!.speed = 0;
    advance(60_000);
    expect(player.getState()).toMatchObject({ playing: false, error: READ_FAILED });
    expect(el.bass!.loads).toBeGreaterThan(0);
  });
});
