// SPDX-License-Identifier: MIT
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AHEAD_SECONDS,
  CHUNK_SECONDS,
  CONTROL_SMOOTHING,
  READ_TIMEOUT_MAX_MS,
  READ_TIMEOUT_MS,
  REGION_SMOOTHING,
  RETRY_MS,
  StemPlayer,
  WATCH_MS,
  changedText,
  unreadableNowText,
  unreadableText,
  type PlayerMix,
} from './StemPlayer';
import { StemReadError, type StemChunk, type StemSource } from './stemSource';

const RATE = 48000;

// An audio context as far as the player uses it: its clock runs while it
// runs, and every source node remembers where it was placed.
class FakeParam {
  value = 1;
  readonly ramps: { value: number; constant: number }[] = [];
  setTargetAtTime(value: number, _at: number, constant: number): void {
    this.value = value;
    this.ramps.push({ value, constant });
  }
  setValueAtTime(value: number): void {
    this.value = value;
    this.ramps.push({ value, constant: 0 });
  }
  cancelScheduledValues(): void {}
}

class FakeGain {
  readonly gain = new FakeParam();
  disconnected = false;
  connect(): void {}
  disconnect(): void {
    this.disconnected = true;
  }
}

class FakeBuffer {
  readonly channels: Float32Array[];
  readonly duration: number;
  constructor(count: number, readonly length: number, readonly sampleRate: number) {
    this.channels = Array.from({ length: count }, () => new Float32Array(length));
    this.duration = length / sampleRate;
  }
  getChannelData(i: number): Float32Array {
    return this.channels[i]!;
  }
}

class FakeNode {
  buffer: FakeBuffer | null = null;
  at = NaN;
  offset = 0;
  stopAt = Infinity;
  gain: FakeGain | null = null;
  onended: (() => void) | null = null;
  constructor(private readonly context: FakeContext) {}
  connect(gain: FakeGain): void {
    this.gain = gain;
  }
  disconnect(): void {}
  /** A start already past begins now, from `offset`. */
  start(at: number, offset = 0): void {
    this.at = Math.max(at, this.context.currentTime);
    this.offset = offset;
  }
  stop(at?: number): void {
    this.stopAt = Math.min(this.stopAt, at ?? this.context.currentTime);
  }
}

class FakeContext {
  currentTime = 0;
  readonly sampleRate = RATE;
  state: 'suspended' | 'running' | 'closed' = 'suspended';
  readonly destination = {};
  readonly gains: FakeGain[] = [];
  readonly nodes: FakeNode[] = [];
  resume(): Promise<void> {
    this.state = 'running';
    return Promise.resolve();
  }
  suspend(): Promise<void> {
    this.state = 'suspended';
    return Promise.resolve();
  }
  close(): Promise<void> {
    this.state = 'closed';
    return Promise.resolve();
  }
  createGain(): FakeGain {
    const gain = new FakeGain();
    this.gains.push(gain);
    return gain;
  }
  createBuffer(count: number, length: number, rate: number): FakeBuffer {
    return new FakeBuffer(count, length, rate);
  }
  createBufferSource(): FakeNode {
    const node = new FakeNode(this);
    this.nodes.push(node);
    return node;
  }
  /** The song position a gain's stem plays at the context's time `t`; null when it is silent. */
  soundOf(gain: FakeGain, t: number): number | null {
    for (const node of this.nodes) {
      if (node.gain !== gain || !node.buffer || t < node.at || t >= node.stopAt) continue;
      const index = Math.floor((t - node.at + node.offset) * node.buffer.sampleRate + 1e-6);
      if (index >= node.buffer.length) continue;
      // The fake stems' samples are their own position in the song, over 10,000.
      return node.buffer.channels[0]![index]! * 10000;
    }
    return null;
  }
  /** Seconds placed ahead of now for a gain's stem. */
  placedAhead(gain: FakeGain): number {
    let end = this.currentTime;
    for (const node of this.nodes)
      if (node.gain === gain && node.buffer && node.stopAt === Infinity)
        end = Math.max(end, node.at + node.buffer.duration - node.offset);
    return end - this.currentTime;
  }
}

/** A stem file: its length and identity can change, its readings be held or refused. */
interface FakeFile {
  /** The length its headers tell, and where its sound ends (an estimate may be short). */
  length: number;
  sound?: number;
  identity: string;
  /** Readings give nothing until released. */
  hold: boolean;
  /** It holds no sound (gone, other bytes): asked and read, it is refused. */
  refuse: boolean;
  /** Its drive fails every read on its way (asked what it is, it tells nothing new either). */
  fail: boolean;
  /** Put in its place: bytes that are no sound; a reading opened before goes on with the old file. */
  replaced: boolean;
  /** Its head tells its length, its sound does not decode. */
  undecodable?: boolean;
  opened: number[];
  closed: number;
}

function fakeSource(file: FakeFile): StemSource {
  return {
    info: () =>
      file.refuse || file.replaced
        ? Promise.reject(new StemReadError('415', true))
        : file.fail
          ? Promise.reject(new StemReadError('502', false))
          : Promise.resolve({ length: file.length, identity: file.identity }),
    open(from, rate) {
      file.opened.push(from);
      const identity = file.identity;
      const noSound = file.replaced;
      let at = from;
      let closed = false;
      return {
        get identity() {
          return identity;
        },
        next(frames): Promise<StemChunk> {
          if (file.refuse) return Promise.reject(new StemReadError('404', true, true));
          if (noSound || file.undecodable) return Promise.reject(new StemReadError('415', true));
          if (file.fail) return Promise.reject(new StemReadError('502', false));
          const give = (): StemChunk => {
            const end = file.sound ?? file.length;
            const count = Math.max(0, Math.min(frames, Math.round((end - at) * rate)));
            const samples = new Float32Array(count * 2);
            for (let i = 0; i < count; i += 1) samples[2 * i] = (at + i / rate) / 10000;
            at += count / rate;
            return { samples, rate, end: at >= end - 1e-9 };
          };
          if (!file.hold) return Promise.resolve(give());
          return new Promise((resolve) => {
            const wait = setInterval(() => {
              if (closed) clearInterval(wait);
              else if (!file.hold) {
                clearInterval(wait);
                resolve(give());
              }
            }, 5);
          });
        },
        close() {
          closed = true;
          file.closed += 1;
        },
      };
    },
  };
}

let context: FakeContext;

/** The page's time and, while it runs, the context's clock go on by `ms`. */
async function advance(ms: number): Promise<void> {
  for (let done = 0; done < ms; done += 10) {
    if (context?.state === 'running') context.currentTime += 0.01;
    await vi.advanceTimersByTimeAsync(10);
  }
}

function playerOf(lengths: Record<string, number>) {
  const files: Record<string, FakeFile> = {};
  for (const [id, length] of Object.entries(lengths))
    files[id] = { length, identity: `${id}-1`, hold: false, refuse: false, fail: false, replaced: false, opened: [], closed: 0 };
  const player = new StemPlayer((path) => fakeSource(files[path]!), () => (context = new FakeContext()) as unknown as AudioContext);
  player.load(Object.fromEntries(Object.keys(lengths).map((id) => [id, id])));
  player.setMix({ mixer: {}, silences: {}, range: null });
  // The stems in the player's order (the catalog's), as their gains were made.
  const order = ['vocals', 'lead', 'backing', 'drums', 'bass', 'kick', 'snare', 'drums_rest', 'guitar', 'piano', 'other'].filter((id) => id in lengths);
  /** Where each stem sounds now against the clock (null: silent), once the graph exists. */
  const heard = () =>
    Object.fromEntries(order.map((id, k) => [id, context.gains[k] ? context.soundOf(context.gains[k]!, context.currentTime) : null]));
  return { player, files, heard, order };
}

/** The stems that sound now stand where the clock does, to the sample. */
function expectInStep(heard: Record<string, number | null>, clock: number, silent: string[] = []): void {
  for (const [id, at] of Object.entries(heard)) {
    if (silent.includes(id)) expect(at, id).toBeNull();
    else expect(at, id).toBeCloseTo(clock, 4);
  }
}

beforeEach(() => {
  // Made on the player's first start.
  context = undefined as unknown as FakeContext;
  vi.useFakeTimers();
  vi.stubGlobal('requestAnimationFrame', (callback: () => void) => setTimeout(callback, 16) as unknown as number);
  vi.stubGlobal('cancelAnimationFrame', (handle: number) => clearTimeout(handle));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('one clock for every stem', () => {
  it('shows the start until the stems sound, then plays them together from the same sample, a few seconds read ahead', async () => {
    const { player, files, heard } = playerOf({ vocals: 30, drums: 30, bass: 30 });
    await advance(20);
    expect(player.getState().duration).toBe(30);
    files.bass!.hold = true;
    player.toggle();
    expect(player.getState()).toMatchObject({ playing: false, waiting: true });
    await advance(500);
    // Nothing sounds while one stem has given nothing: the button does not say "Pausar".
    expect(player.getState()).toMatchObject({ playing: false, waiting: true });
    expect(context.nodes).toHaveLength(0);
    files.bass!.hold = false;
    await advance(300);
    expect(player.getState()).toMatchObject({ playing: true, waiting: false, error: null });
    for (let k = 0; k < 20; k += 1) {
      await advance(250);
      expectInStep(heard(), player.getCurrentTime());
      for (const gain of context.gains) expect(context.placedAhead(gain)).toBeLessThanOrEqual(AHEAD_SECONDS + CHUNK_SECONDS + 0.2);
    }
    expect(player.getCurrentTime()).toBeGreaterThan(4.5);
    expect(player.getCurrentTime()).toBeLessThan(5.5);
  });

  it('stops the whole clock while one stem runs short, and plays on in step once it has sound again', async () => {
    const { player, files, heard } = playerOf({ vocals: 30, drums: 30 });
    player.toggle();
    await advance(2000);
    files.drums!.hold = true;
    await advance(4000);
    // The drums ran short: everything waits for them.
    expect(context.state).toBe('suspended');
    const stalled = player.getCurrentTime();
    await advance(2000);
    expect(player.getCurrentTime()).toBe(stalled);
    // It says it waits, not that it plays.
    expect(player.getState()).toMatchObject({ playing: false, waiting: true, currentTime: stalled });
    files.drums!.hold = false;
    await advance(1500);
    expect(context.state).toBe('running');
    expect(player.getState()).toMatchObject({ playing: true, waiting: false });
    expect(player.getCurrentTime()).toBeGreaterThan(stalled + 0.5);
    expectInStep(heard(), player.getCurrentTime());
  });

  it('places a chunk that comes after its time from its due sample, in step', async () => {
    const { player, heard } = playerOf({ vocals: 30, drums: 30 });
    player.toggle();
    await advance(1000);
    // The page was held up: the clock went on past what the drums had placed.
    context.currentTime += 4;
    await advance(200);
    expectInStep(heard(), player.getCurrentTime());
  });
});

describe('stems of unequal length', () => {
  // A song of 36 s: vocals end at 24 s, drums at 12 s.
  const UNEVEN = { vocals: 24, drums: 12, bass: 36 };

  it.each([
    { what: 'past the short stems', to: 27, silent: ['vocals', 'drums'] },
    { what: 'past the drums alone', to: 14, silent: ['drums'] },
    { what: 'back within every stem', to: 5, silent: [] },
  ])('plays in step after a seek $what, the stems past their ends silent', async ({ to, silent }) => {
    const { player, files, heard } = playerOf(UNEVEN);
    await advance(20);
    player.toggle();
    await advance(1000);
    player.seek(30);
    await advance(500);
    player.seek(to);
    await advance(1000);
    expect(player.getState()).toMatchObject({ playing: true, error: null });
    expectInStep(heard(), player.getCurrentTime(), silent);
    // A stem past its end is not even read.
    for (const id of silent) expect(files[id]!.opened.at(-1)).toBeLessThan(to);
  });

  it('ends at the longest stem, muted or not, and plays again from 0', async () => {
    const { player, heard } = playerOf(UNEVEN);
    await advance(20);
    player.setMix({ mixer: { bass: { muted: true, solo: false, volume: 1 } }, silences: {}, range: null });
    player.toggle();
    await advance(300);
    player.seek(34);
    await advance(1000);
    expect(player.getState().playing).toBe(true);
    await advance(1500);
    expect(player.getState()).toMatchObject({ playing: false, currentTime: 36, error: null });
    player.toggle();
    await advance(600);
    expect(player.getState().playing).toBe(true);
    expect(player.getCurrentTime()).toBeLessThan(1);
    expectInStep(heard(), player.getCurrentTime());
  });

  it('stops at the end of the range and starts again at its start', async () => {
    const { player } = playerOf(UNEVEN);
    await advance(20);
    const mix: PlayerMix = { mixer: {}, silences: {}, range: { start: 1, end: 2.5 } };
    player.setMix(mix);
    player.seek(1);
    player.toggle();
    await advance(2500);
    expect(player.getState()).toMatchObject({ playing: false, currentTime: 2.5 });
    player.toggle();
    await advance(400);
    expect(player.getCurrentTime()).toBeGreaterThanOrEqual(1);
    expect(player.getCurrentTime()).toBeLessThan(1.5);
  });
});

describe('changes on disk', () => {
  it('says a file that changed, with its length, and the song follows it; a stream that ends says nothing', async () => {
    const { player, files } = playerOf({ vocals: 90, other: 60 });
    // Every error the Studio was shown, in order.
    const told: string[] = [];
    player.subscribe(() => {
      const { error } = player.getState();
      if (error !== null && told.at(-1) !== error) told.push(error);
    });
    // The instrumental's headers tell a length short of its sound by half a second.
    files.other!.sound = 60.5;
    await advance(20);
    player.toggle();
    await advance(1000);
    // Seeks, readings that end past a stem's end or past the length told: no change.
    player.seek(59);
    await advance(3000);
    expect(player.getState().duration).toBe(90);
    player.seek(70);
    await advance(1000);
    player.seek(10);
    await advance(3000);
    expect(told).toEqual([]);
    delete files.other!.sound;
    // The instrumental replaced by a longer file, then put back.
    Object.assign(files.other!, { length: 150, identity: 'other-2' });
    await advance(2500);
    expect(player.getState()).toMatchObject({ error: changedText('Instrumental', 150), duration: 150 });
    Object.assign(files.other!, { length: 60, identity: 'other-3' });
    await advance(2500);
    expect(player.getState()).toMatchObject({ error: changedText('Instrumental', 60), duration: 90 });
    expect(told).toEqual([changedText('Instrumental', 150), changedText('Instrumental', 60)]);
    // A click at 40/90 of the slider lands at 40 s.
    player.seek((40 / 90) * player.getState().duration);
    await advance(600);
    expect(player.getCurrentTime()).toBeGreaterThanOrEqual(40);
    expect(player.getCurrentTime()).toBeLessThan(41);
  });

  it('reads a stem changed while it plays again from the new file, in step', async () => {
    const { player, files, heard } = playerOf({ vocals: 60, drums: 60 });
    await advance(20);
    player.toggle();
    await advance(2000);
    Object.assign(files.drums!, { identity: 'drums-2' });
    await advance(3000);
    expect(player.getState().error).toBe(changedText('Batería', 60));
    expect(files.drums!.opened.length).toBe(2);
    expectInStep(heard(), player.getCurrentTime());
  });
});

describe('failures', () => {
  // The drums cannot be read for a while: their drive fails every read on
  // its way, or stops answering (the read never comes back).
  const WAYS = [
    { way: 'fails every read', make: (file: FakeFile) => (file.fail = true), heal: (file: FakeFile) => (file.fail = false) },
    { way: 'stops answering', make: (file: FakeFile) => (file.hold = true), heal: (file: FakeFile) => (file.hold = false) },
  ];
  it.each([
    ...WAYS.map((way) => ({ ...way, when: 'while they play', after: 2000 })),
    ...WAYS.map((way) => ({ ...way, when: 'before they sounded', after: 0 })),
  ])('waits for a stem whose drive $way $when, says so by name, and plays every stem on in step once it reads', async ({ make, heal, after }) => {
    const { player, files, heard } = playerOf({ vocals: 60, drums: 60 });
    await advance(20);
    if (after === 0) make(files.drums!);
    player.toggle();
    await advance(after);
    make(files.drums!);
    // Past what the drums had placed ahead and a read's time to answer.
    await advance(AHEAD_SECONDS * 1000 + READ_TIMEOUT_MS + 500);
    expect(player.getState()).toMatchObject({ playing: false, waiting: true, error: unreadableNowText(['Batería']) });
    // Nothing sounds: the clock is stopped, or nothing was placed yet.
    expect(context.state === 'suspended' || Object.values(heard()).every((at) => at === null)).toBe(true);
    const stood = player.getCurrentTime();
    // Never given up, and a drive that does not answer is asked again less and less often.
    const opened = files.drums!.opened.length;
    await advance(3 * READ_TIMEOUT_MAX_MS);
    expect(player.getState()).toMatchObject({ playing: false, waiting: true, currentTime: stood, error: unreadableNowText(['Batería']) });
    if (files.drums!.hold) expect(files.drums!.opened.length - opened).toBeLessThanOrEqual(4);
    heal(files.drums!);
    await advance(RETRY_MS + 1000);
    expect(player.getState()).toMatchObject({ playing: true, waiting: false, error: null });
    await advance(1000);
    expect(player.getCurrentTime()).toBeGreaterThan(stood + 0.5);
    expectInStep(heard(), player.getCurrentTime());
  });

  it('leaves a stem whose file became no sound silent and says so at once, the others playing on in step through seeks', async () => {
    const { player, files, heard } = playerOf({ vocals: 60, drums: 60, bass: 60 });
    await advance(20);
    player.toggle();
    await advance(2000);
    // Other bytes put in place of the drums' file: the reading under way
    // goes on with the old one, the disk watch tells.
    files.drums!.replaced = true;
    await advance(WATCH_MS + 100);
    expect(player.getState()).toMatchObject({ playing: true, waiting: false, error: unreadableText(['Batería']) });
    expectInStep(heard(), player.getCurrentTime(), ['drums']);
    player.seek(30);
    await advance(800);
    expect(player.getState()).toMatchObject({ playing: true, error: unreadableText(['Batería']) });
    expectInStep(heard(), player.getCurrentTime(), ['drums']);
    // A sound file again in its place: said, and the drums play in step again.
    Object.assign(files.drums!, { replaced: false, identity: 'drums-2' });
    await advance(WATCH_MS + 1000);
    expect(player.getState()).toMatchObject({ playing: true, error: changedText('Batería', 60) });
    expectInStep(heard(), player.getCurrentTime());
  });

  it('takes back a stem whose file was gone only between two looks, in step, once a look finds it', async () => {
    const { player, files, heard } = playerOf({ vocals: 60, drums: 60 });
    await advance(20);
    player.toggle();
    await advance(WATCH_MS + 500);
    // Gone for less than the watch's period: a read meets it gone, no look does.
    files.drums!.refuse = true;
    await advance(1000);
    expect(player.getState()).toMatchObject({ playing: true, error: unreadableText(['Batería']) });
    files.drums!.refuse = false;
    await advance(WATCH_MS + 1000);
    expect(player.getState()).toMatchObject({ playing: true, waiting: false, error: null });
    expectInStep(heard(), player.getCurrentTime());
  });

  it('keeps saying a stem whose head tells but whose sound does not decode, without asking for its sound again and again', async () => {
    const { player, files, heard } = playerOf({ vocals: 60, drums: 60 });
    const told: (string | null)[] = [];
    player.subscribe(() => {
      const { error } = player.getState();
      if (told.at(-1) !== error) told.push(error);
    });
    files.drums!.undecodable = true;
    await advance(20);
    player.toggle();
    await advance(1000);
    const opened = files.drums!.opened.length;
    await advance(5 * WATCH_MS);
    expect(told.filter((error) => error !== null)).toEqual([unreadableText(['Batería'])]);
    expect(player.getState()).toMatchObject({ playing: true, error: unreadableText(['Batería']) });
    expect(files.drums!.opened.length).toBe(opened);
    expectInStep(heard(), player.getCurrentTime(), ['drums']);
  });

  it('stops when no stem is left to read and names them; the next press plays once they read', async () => {
    const { player, files } = playerOf({ vocals: 30, drums: 30 });
    await advance(20);
    player.toggle();
    await advance(1000);
    files.vocals!.refuse = true;
    files.drums!.refuse = true;
    await advance(3000);
    expect(player.getState()).toMatchObject({ playing: false, waiting: false, error: unreadableText(['Voz', 'Batería']) });
    expect(context.state).toBe('suspended');
    files.vocals!.refuse = false;
    files.drums!.refuse = false;
    player.toggle();
    await advance(500);
    expect(player.getState()).toMatchObject({ playing: true, error: null });
  });
});

describe('seeks, stops and release', () => {
  it('waits after a seek while playing, never saying it plays, until the stems sound from there; a press meanwhile stops the wait', async () => {
    const { player, files, heard } = playerOf({ vocals: 60, drums: 60 });
    await advance(20);
    player.toggle();
    await advance(1000);
    files.drums!.hold = true;
    player.seek(30);
    expect(player.getState()).toMatchObject({ playing: false, waiting: true, currentTime: 30 });
    await advance(1000);
    expect(player.getState()).toMatchObject({ playing: false, waiting: true, currentTime: 30 });
    files.drums!.hold = false;
    await advance(300);
    expect(player.getState()).toMatchObject({ playing: true, waiting: false });
    expectInStep(heard(), player.getCurrentTime());
    files.drums!.hold = true;
    player.seek(40);
    await advance(200);
    player.toggle();
    expect(player.getState()).toMatchObject({ playing: false, waiting: false, currentTime: 40 });
    files.drums!.hold = false;
    await advance(1000);
    expect(player.getState()).toMatchObject({ playing: false, waiting: false, currentTime: 40 });
    expect(context.state).toBe('suspended');
  });

  it('opens the stems again at the first seek of a drag and once it ends, and only then', async () => {
    const { player, files } = playerOf({ vocals: 60, drums: 60 });
    await advance(20);
    player.toggle();
    await advance(1000);
    const before = files.vocals!.opened.length;
    for (let to = 10; to < 30; to += 1) {
      player.seek(to);
      await advance(20);
    }
    expect(files.vocals!.opened.slice(before)).toEqual([10]);
    expect(player.getState()).toMatchObject({ playing: false, waiting: true });
    await advance(600);
    expect(files.vocals!.opened.slice(before)).toEqual([10, 29]);
    expect(player.getState()).toMatchObject({ playing: true, waiting: false });
  });

  it('closes every reading and leaves the context quiet, its stems out of it, when the session is released', async () => {
    const { player, files } = playerOf({ vocals: 60, drums: 60 });
    await advance(20);
    player.toggle();
    await advance(1000);
    const gains = [...context.gains];
    player.release();
    await advance(500);
    expect(context.state).toBe('suspended');
    for (const gain of gains) expect(gain.disconnected).toBe(true);
    expect(files.vocals!.closed).toBe(files.vocals!.opened.length);
    expect(files.drums!.closed).toBe(files.drums!.opened.length);
  });
});

describe('gains', () => {
  it('fades the controls in 15 ms and a muted region in 4 ms while playing', async () => {
    const { player } = playerOf({ vocals: 30, drums: 30 });
    await advance(20);
    player.toggle();
    await advance(300);
    const [vocals, drums] = context.gains;
    player.setMix({ mixer: { drums: { muted: true, solo: false, volume: 1 } }, silences: {}, range: null });
    expect(drums!.gain.ramps.at(-1)).toEqual({ value: 0, constant: CONTROL_SMOOTHING });
    const at = player.getCurrentTime();
    player.setMix({ mixer: {}, silences: { vocals: [{ start: at + 0.5, end: at + 1 }] }, range: null });
    await advance(700);
    expect(vocals!.gain.ramps.at(-1)).toEqual({ value: 0, constant: REGION_SMOOTHING });
    await advance(600);
    expect(vocals!.gain.ramps.at(-1)).toEqual({ value: 1, constant: REGION_SMOOTHING });
  });
});
