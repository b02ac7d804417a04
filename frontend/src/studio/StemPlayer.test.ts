// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AudioRig, READ_FAILED, START_FAILED, STALL_MS, STALL_RESTARTS, StemPlayer, changedText, type PlayerMix } from './StemPlayer';

// The page's media elements and audio graph, as far as the player uses them.
class FakeElement {
  src = '';
  volume = 1;
  readyState = 4;
  duration = NaN;
  /**
   * While set, the element keeps to the standard at its end: its time stops
   * at its duration, it has ended there, and a play there starts it over at 0.
   */
  standardEnd = false;
  private time = 0;
  get currentTime(): number {
    return this.time;
  }
  set currentTime(time: number) {
    this.time = this.standardEnd && Number.isFinite(this.duration) ? Math.min(Math.max(0, time), this.duration) : time;
  }
  get ended(): boolean {
    return this.standardEnd && Number.isFinite(this.duration) && this.time >= this.duration;
  }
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
    if (this.ended) this.currentTime = 0;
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
  describe('stems of unequal length', () => {
    let elements: FakeElement[];
    let player: StemPlayer;

    /** Elements as the standard has them, each with its length read. */
    function session(stems: Record<string, [path: string, seconds: number]>): void {
      player.load(Object.fromEntries(Object.entries(stems).map(([id, [path]]) => [id, path])));
      Object.values(stems).forEach(([, seconds], k) => {
        const element = elements[k]!;
        element.standardEnd = true;
        element.duration = seconds;
        element.dispatch('loadedmetadata');
      });
    }

    /** Lets `seconds` of sound pass on every stem that plays, and the clock tell its time. */
    function pass(seconds: number): void {
      for (const element of elements) if (!element.paused) element.currentTime += seconds;
      for (const element of elements) element.dispatch('timeupdate');
    }

    beforeEach(() => {
      elements = recordedElements();
      player = new StemPlayer((path) => path, new AudioRig(() => fakeContext(new Map())));
    });
    afterEach(() => player.dispose());

    it('never starts a stem at or past its end, and ends with the longest', async () => {
      // Vocals first in catalog order, neither the shortest nor the longest.
      session({ vocals: ['/a/vocals.flac', 24], drums: ['/a/drums.mp3', 12], bass: ['/a/bass.wav', 36] });
      const [vocals, drums, bass] = elements as [FakeElement, FakeElement, FakeElement];
      expect(player.getState().duration).toBe(36);

      player.seek(15);
      player.toggle();
      await vi.waitFor(() => expect(bass.starts).toEqual([15]));
      expect(vocals.starts).toEqual([15]);
      // A play at its end would have started it over at 0.
      expect(drums.starts).toEqual([]);
      expect(drums).toMatchObject({ paused: true, currentTime: 12 });

      // Past the first stem's end the longest plays on, and is the Studio's time.
      player.seek(28);
      expect(vocals).toMatchObject({ paused: true, currentTime: 24 });
      pass(2);
      expect(player.getState()).toMatchObject({ playing: true, currentTime: 30 });

      // Back within every stem: the resting ones start there, not at 0.
      player.seek(5);
      expect(vocals.starts).toEqual([15, 5]);
      expect(drums.starts).toEqual([5]);
      expect(elements.every((element) => !element.paused && element.currentTime === 5)).toBe(true);

      // The end is the longest's: the others ended before it.
      player.seek(35);
      pass(1);
      bass.paused = true;
      bass.dispatch('ended');
      expect(player.getState()).toMatchObject({ playing: false, currentTime: 36 });
      // The next press starts at 0.
      player.toggle();
      await vi.waitFor(() => expect(bass.starts.at(-1)).toBe(0));
      expect(vocals.starts.at(-1)).toBe(0);
      expect(drums.starts.at(-1)).toBe(0);
    });

    it.each([
      // The web view takes where the file ran out for its length, then ends it.
      { how: 'its length shortened to where it stopped', duration: 150, told: true },
      // An estimate refined as it plays is no change of the file.
      { how: 'its length refined while it plays', duration: 598, told: false },
    ])('tells a stem by $how: $told', async ({ duration, told }) => {
      session({ vocals: ['/a/vocals.flac', 600], other: ['/a/other.mp3', 600] });
      const [vocals, other] = elements as [FakeElement, FakeElement];
      player.toggle();
      await vi.waitFor(() => expect(elements.every((element) => !element.paused)).toBe(true));
      player.seek(140);
      pass(10);
      other.duration = duration;
      other.dispatch('durationchange');
      if (told) {
        other.paused = true;
        other.dispatch('ended');
      }
      expect(player.getState()).toMatchObject({ playing: true, error: told ? changedText('Instrumental', 150) : null });
      expect(vocals.paused).toBe(false);
      expect(other.paused).toBe(told);
    });

    it('says a stem that ends short of its length, plays on without it, and reads it again at the next seek', async () => {
      session({ vocals: ['/a/vocals.flac', 600], other: ['/a/other.mp3', 600] });
      const [vocals, other] = elements as [FakeElement, FakeElement];
      player.toggle();
      await vi.waitFor(() => expect(elements.every((element) => !element.paused)).toBe(true));
      player.seek(140);
      pass(10);
      // Its file was cut at 150 s: the web view ends it, its time at its old length.
      other.currentTime = 600;
      other.paused = true;
      other.dispatch('ended');
      expect(player.getState()).toMatchObject({ playing: true, error: changedText('Instrumental', 150) });
      expect(vocals.paused).toBe(false);
      expect(other.starts).toEqual([0]);
      pass(5);
      expect(player.getState().currentTime).toBe(155);
      expect(other.paused).toBe(true);

      // The file is back: a seek reads it again, and both start there together.
      player.seek(121);
      expect(other.loads).toBe(1);
      other.readyState = 4;
      other.dispatch('loadedmetadata');
      await vi.waitFor(() => expect(other.starts.at(-1)).toBe(121));
      expect(vocals.starts.at(-1)).toBe(121);
      expect(elements.every((element) => !element.paused)).toBe(true);
    });
  });
});
