// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AudioRig, READ_FAILED, START_FAILED, STALL_MS, STALL_RESTARTS, StemPlayer, type PlayerMix } from './StemPlayer';

// The page's media elements and audio graph, as far as the player uses them.
class FakeElement {
  src = '';
  volume = 1;
  currentTime = 0;
  readyState = 4;
  duration = NaN;
  ended = false;
  crossOrigin: string | null = null;
  preload = '';
  error: { code: number } | null = null;
  private readonly listeners = new Map<string, Set<() => void>>();
  addEventListener(name: string, listener: () => void): void {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(listener);
  }
  removeEventListener(name: string, listener: () => void): void {
    this.listeners.get(name)?.delete(listener);
  }
  /** The element tells its listeners, as the page's would. */
  dispatch(name: string): void {
    for (const listener of [...(this.listeners.get(name) ?? [])]) listener();
  }
  removeAttribute(): void {
    this.src = '';
  }
  paused = true;
  loads = 0;
  /** Every start: the position it started from. */
  starts: number[] = [];
  /** While set, a start is never answered, as by a stem whose request gives nothing. */
  silent = false;
  load(): void {
    this.loads += 1;
    this.readyState = 0;
    this.currentTime = 0;
    this.error = null;
  }
  pause(): void {
    this.paused = true;
  }
  play(): Promise<void> {
    this.paused = false;
    this.starts.push(this.currentTime);
    return this.silent ? new Promise<void>(() => undefined) : Promise.resolve();
  }
}

/** The page's elements made from now on, each kept in the list returned. */
function recordedElements(): FakeElement[] {
  const made: FakeElement[] = [];
  vi.stubGlobal(
    'Audio',
    class extends FakeElement {
      constructor() {
        super();
        made.push(this);
      }
    },
  );
  return made;
}

type Call = [method: 'set' | 'target', value: number];

function fakeContext(calls: Map<number, Call[]>, resume = () => Promise.resolve()) {
  let nodes = 0;
  return {
    currentTime: 0,
    destination: {},
    suspend: () => Promise.resolve(),
    resume,
    createMediaElementSource: () => ({ connect: (next: unknown) => next }),
    createGain: () => {
      const log: Call[] = [];
      calls.set(nodes++, log);
      return {
        connect: (next: unknown) => next,
        gain: {
          cancelScheduledValues: () => undefined,
          setValueAtTime: (value: number) => log.push(['set', value]),
          setTargetAtTime: (value: number) => log.push(['target', value]),
        },
      };
    },
  } as unknown as AudioContext;
}

const mix = (vocals: { muted: boolean; volume: number }): PlayerMix => ({
  mixer: { vocals: { ...vocals, solo: false }, other: { muted: false, solo: false, volume: 1 } },
  silences: {},
  range: null,
});

describe('StemPlayer', () => {
  beforeEach(() => {
    vi.stubGlobal('Audio', FakeElement);
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    vi.stubGlobal('requestAnimationFrame', () => 0);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('sets a new session’s first mix at once instead of fading from the last session’s', () => {
    const calls = new Map<number, Call[]>();
    const rig = new AudioRig(() => fakeContext(calls));
    const player = new StemPlayer((path) => path, rig);
    const stems = { vocals: '/a/vocals.wav', other: '/a/other.wav' };

    player.load(stems);
    rig.graph();
    player.setMix(mix({ muted: true, volume: 1 }));
    player.setMix(mix({ muted: true, volume: 0.5 }));

    // The next session, where the vocals are heard: as the Studio does it,
    // load, then the session's mix.
    player.load({ vocals: '/b/vocals.wav', other: '/b/other.wav' });
    for (const log of calls.values()) log.length = 0;
    player.setMix(mix({ muted: false, volume: 0.8 }));
    expect(calls.get(0)).toEqual([['set', 0.8]]);

    // Within a session a change still fades.
    player.setMix(mix({ muted: true, volume: 0.8 }));
    expect(calls.get(0)).toEqual([
      ['set', 0.8],
      ['target', 0],
    ]);
  });

  describe('one state for the button, the sound and the position', () => {
    let elements: FakeElement[];
    let player: StemPlayer;
    let releaseResume: (() => void) | null;

    beforeEach(() => {
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'performance'] });
      elements = recordedElements();
      releaseResume = null;
      // The context's resume waits for the test: a start stays under way meanwhile.
      const resume = () => new Promise<void>((resolve) => (releaseResume = resolve));
      player = new StemPlayer((path) => path, new AudioRig(() => fakeContext(new Map(), resume)));
      player.load({ vocals: '/a/vocals.mp3', drums: '/a/drums.mp3', bass: '/a/bass.mp3', other: '/a/other.mp3' });
      for (const element of elements) element.duration = 3600;
    });
    afterEach(() => {
      player.dispose();
      vi.useRealTimers();
    });

    async function resumeContext(): Promise<void> {
      await vi.advanceTimersByTimeAsync(0);
      releaseResume?.();
      await vi.advanceTimersByTimeAsync(0);
    }

    it('shows playback from the press, and a press during the start stops every stem', async () => {
      player.toggle();
      expect(player.getState()).toMatchObject({ playing: true, error: null });
      elements[2]!.silent = true;
      await resumeContext();
      expect(elements.every((element) => !element.paused)).toBe(true);
      player.toggle();
      expect(player.getState().playing).toBe(false);
      expect(elements.every((element) => element.paused)).toBe(true);
      // Nothing the stopped start awaited brings it back.
      await vi.advanceTimersByTimeAsync(30_000);
      expect(elements.every((element) => element.paused)).toBe(true);
      expect(player.getState().playing).toBe(false);
    });

    it.each([
      { when: 'before the stems are asked to play', beforeResume: true },
      { when: 'while the others are starting', beforeResume: false },
    ])('stops every stem when one cannot be read $when, and the next press starts again', async ({ beforeResume }) => {
      const bass = elements[2]!;
      bass.silent = true;
      player.toggle();
      if (!beforeResume) await resumeContext();
      bass.error = { code: 2 };
      bass.dispatch('error');
      if (beforeResume) await resumeContext();
      expect(player.getState()).toMatchObject({ playing: false, error: READ_FAILED });
      expect(elements.every((element) => element.paused)).toBe(true);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(elements.every((element) => element.paused)).toBe(true);

      // The next press acts: the stem that failed loads its file again, and all start together.
      bass.silent = false;
      player.toggle();
      expect(bass.loads).toBe(1);
      await resumeContext();
      expect(player.getState()).toMatchObject({ playing: true, error: null });
      expect(elements.every((element) => !element.paused)).toBe(true);
    });

    it('ends a start that one stem never answers as failed, every stem paused, within the stall watch’s time', async () => {
      const bass = elements[2]!;
      bass.silent = true;
      player.toggle();
      await resumeContext();
      let waited = 0;
      const bound = STALL_MS * (2 ** (STALL_RESTARTS + 1) - 1) + 2000;
      while (player.getState().playing && waited < bound) {
        for (const element of elements) if (!element.paused && element !== bass) element.currentTime += 0.1;
        // Restarts wait for the context again.
        releaseResume?.();
        await vi.advanceTimersByTimeAsync(100);
        waited += 100;
      }
      expect(player.getState()).toMatchObject({ playing: false, error: START_FAILED });
      expect(waited).toBeLessThan(bound);
      expect(elements.every((element) => element.paused)).toBe(true);

      // The stem answers now: the next press loads it again and plays.
      bass.silent = false;
      const loads = bass.loads;
      player.toggle();
      await resumeContext();
      expect(bass.loads).toBe(loads + 1);
      expect(player.getState()).toMatchObject({ playing: true, error: null });
      expect(elements.every((element) => !element.paused)).toBe(true);
    });
  });

  describe('a stem that stalls while playing', () => {
    let elements: FakeElement[];
    let player: StemPlayer;
    /** The context's resume never settles while set. */
    let holdResume: boolean;

    beforeEach(async () => {
      holdResume = false;
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'performance'] });
      elements = recordedElements();
      const resume = () => (holdResume ? new Promise<void>(() => undefined) : Promise.resolve());
      player = new StemPlayer((path) => path, new AudioRig(() => fakeContext(new Map(), resume)));
      player.load({ vocals: '/a/vocals.wav', other: '/a/other.wav' });
      for (const element of elements) element.duration = 60;
      player.toggle();
      await vi.advanceTimersByTimeAsync(0);
      expect(player.getState().playing).toBe(true);
    });
    afterEach(() => {
      player.dispose();
      vi.useRealTimers();
    });

    /** Lets `ms` pass in steps of 100 ms; `moving` stems advance with it. */
    async function pass(ms: number, moving: FakeElement[]): Promise<void> {
      for (let t = 0; t < ms; t += 100) {
        for (const element of moving) if (!element.paused) element.currentTime += 0.1;
        await vi.advanceTimersByTimeAsync(100);
      }
    }

    it('loads it again and starts every stem over from the furthest point heard, waiting longer while it stays', async () => {
      const [vocals, other] = elements as [FakeElement, FakeElement];
      await pass(1000, [vocals, other]);
      // The clock stops at about 1 s; the other stem plays on.
      await pass(STALL_MS - 100, [other]);
      expect(vocals.loads).toBe(0);
      await pass(600, [other]);
      expect(vocals.loads).toBe(1);
      expect(other.loads).toBe(0);
      // Both started again from where the other stem had got to: what was
      // heard is not heard again, though the clock's time stood still.
      expect(vocals.starts).toHaveLength(2);
      expect(other.starts.slice(1)).toEqual(vocals.starts.slice(1));
      expect(vocals.starts[1]).toBeCloseTo(1 + STALL_MS / 1000, 5);
      expect(player.getState().playing).toBe(true);

      // Still nothing: the next try waits twice as long, and starts further on.
      await pass(2 * STALL_MS - 600, [other]);
      expect(vocals.loads).toBe(1);
      await pass(1200, [other]);
      expect(vocals.loads).toBe(2);
      expect(other.starts[2]).toBeGreaterThan(other.starts[1]! + 2 * STALL_MS / 1000 - 0.6);

      // Once it moves, nothing more happens.
      await pass(6 * STALL_MS, [vocals, other]);
      expect(vocals.loads).toBe(2);
      expect(vocals.starts).toHaveLength(3);
      expect(player.getState()).toMatchObject({ playing: true, error: null });
    });

    it.each([
      { stuck: 'the clock', index: 0 },
      { stuck: 'another stem', index: 1 },
    ])('gives up on $stuck after a bounded number of restarts and says the stem cannot be read', async ({ index }) => {
      const stuck = elements[index]!;
      const playing = elements.filter((element) => element !== stuck);
      await pass(1000, elements);
      // Each reload plays a moment (the first bytes of its request) and stops again.
      let moment = 0;
      let seen = 0;
      for (let t = 0; t < 60_000; t += 100) {
        if (stuck.loads !== seen) {
          seen = stuck.loads;
          moment = 0.3;
        }
        for (const element of playing) if (!element.paused) element.currentTime += 0.1;
        if (moment > 0 && !stuck.paused) {
          stuck.currentTime += 0.1;
          moment -= 0.1;
        }
        await vi.advanceTimersByTimeAsync(100);
      }
      expect(stuck.loads).toBe(STALL_RESTARTS);
      expect(player.getState().playing).toBe(false);
      expect(player.getState().error).toBe(READ_FAILED);
      expect(elements.every((element) => element.paused)).toBe(true);
      // Every start went further on than the one before: no second heard twice.
      for (const element of elements) {
        expect(element.starts).toHaveLength(1 + STALL_RESTARTS);
        for (let k = 1; k < element.starts.length; k += 1) expect(element.starts[k]!).toBeGreaterThan(element.starts[k - 1]! + 1);
      }
      // They stay together where the player stopped, which the Studio shows.
      const stopped = player.getState().currentTime;
      expect(stopped).toBeGreaterThan(1 + (STALL_MS * (2 ** (STALL_RESTARTS + 1) - 1)) / 1000 - 1);
      for (const element of elements) expect(element.currentTime).toBe(stopped);

      // The user's next start tries again, and a start that works clears the text.
      player.toggle();
      await vi.advanceTimersByTimeAsync(0);
      expect(player.getState()).toMatchObject({ playing: true, error: null });
    });

    it('keeps the Studio’s time while a stalled stem loads again, and when paused then', async () => {
      const [vocals, other] = elements as [FakeElement, FakeElement];
      await pass(1000, [vocals, other]);
      holdResume = true;
      await pass(STALL_MS + 600, [other]);
      expect(vocals.loads).toBe(1);
      const heard = other.currentTime;
      expect(heard).toBeCloseTo(1 + STALL_MS / 1000, 5);
      expect(player.getCurrentTime()).toBe(heard);
      player.toggle();
      expect(player.getState().playing).toBe(false);
      expect(player.getState().currentTime).toBe(heard);
      // Both stems wait there for the next play.
      expect(vocals.currentTime).toBe(heard);
      expect(other.currentTime).toBe(heard);
    });

    it('gives up the restart when the user pauses', async () => {
      const [vocals, other] = elements as [FakeElement, FakeElement];
      await pass(STALL_MS + 600, [other]);
      expect(vocals.loads).toBe(1);
      player.toggle();
      expect(player.getState().playing).toBe(false);
      await pass(30_000, []);
      expect(vocals.loads).toBe(1);
      expect(vocals.starts).toHaveLength(2);
      expect(vocals.paused && other.paused).toBe(true);
    });
  });
});
