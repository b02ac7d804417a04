// SPDX-License-Identifier: MIT
// Plays the stems of one session in step: one media element per stem, each
// playing to the system's audio output, and one clock that the player owns.
// The clock is where the stems that play in step stand (the middle one of
// them, so that no single stem leads it). Every stem is judged against it:
// one that strays, stalls, runs away or ends short of its length is never
// followed; the stems regroup where the clock stands (every stem paused,
// moved there, and started again together once each is ready), and the
// clock waits meanwhile. A stem past its end rests, silent, and plays again
// when the position comes back within it.
//
// WebKitGTK's media elements are GStreamer pipelines. Routed through an
// audio graph (a media-element source), an element's time tells how much it
// has handed to the graph, not what sounds (it runs up to a second ahead,
// in jumps), and a playback-rate change sets it running free; playing to
// the output itself, its time is what sounds. Elements on one output that
// are ready and started together keep to each other within a few
// milliseconds, while one sought alone lands tens of milliseconds off and
// moves again later: so the stems play without a graph (their gains set as
// the elements' volumes) and are only ever started together.
import type { Span } from '../bridge/ipc';
import type { MixerEntry } from '../domain/mixer';
import { STEM_IDS } from '../domain/stems';
import { crossedRangeEnd, playStartPosition, stemGainsAt, stopPosition } from './trim/trim';

export const READ_FAILED = 'No se pudo leer una pista. Comprueba los archivos de la carpeta de salida.';
export const START_FAILED = 'Una pista no pudo reproducirse. Vuelve a intentarlo o revisa la carpeta de salida.';

/**
 * How far from the middle of the stems a stem may start and still count as
 * in step, and how far one in step may stray before the stems regroup
 * (seconds): within the 20 ms in which stems sound together.
 */
export const IN_STEP = 0.012;
export const STRAY = 0.018;
/**
 * A stem whose time has not moved for this long while the clock went on has
 * stalled (ms): longer than a busy machine keeps the page from looking.
 */
const STALLED_MS = 400;
/**
 * Starts together that may be tried again for stems that started apart: on
 * a machine too busy to start them within IN_STEP, the stems play on from
 * the closest start rather than stopping again and again, and regroup only
 * when one strays further than they started apart.
 */
const LAUNCHES = 3;
/** How far beyond their start apart stems may stray before they regroup (seconds). */
const STRAY_MARGIN = 0.03;
/** How often the player looks at its stems (ms). */
const CHECK_MS = 20;
/**
 * How long the stems have to be ready at a position before the ones that
 * are not load their file again, and how many times: a file that stops for
 * good is told as unreadable within seconds instead of being waited for as
 * long as the Studio is open.
 */
export const READY_WAIT_MS = 3000;
export const RELOADS = 2;
/** How long started stems have to move before they regroup (ms). */
const LAUNCH_WAIT_MS = 1500;
/** A stem whose end lies this close ahead of the position has nothing left to play (seconds). */
const END_MARGIN = 0.05;
/** HTMLMediaElement.HAVE_METADATA and HAVE_CURRENT_DATA */
const HAVE_METADATA = 1;
const HAVE_CURRENT_DATA = 2;

/**
 * Two seconds of silence as a WAV file: the web view starts the first of
 * the elements started together noticeably earlier than the rest, so a
 * silent one is started first.
 */
function silence(): string | null {
  if (typeof Blob === 'undefined' || typeof URL === 'undefined' || typeof URL.createObjectURL !== 'function') return null;
  const rate = 8000;
  const frames = rate * 2;
  const data = new DataView(new ArrayBuffer(44 + frames * 2));
  const text = (at: number, value: string) => {
    for (let i = 0; i < value.length; i += 1) data.setUint8(at + i, value.charCodeAt(i));
  };
  text(0, 'RIFF');
  data.setUint32(4, 36 + frames * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  data.setUint32(16, 16, true);
  data.setUint16(20, 1, true);
  data.setUint16(22, 1, true);
  data.setUint32(24, rate, true);
  data.setUint32(28, rate * 2, true);
  data.setUint16(32, 2, true);
  data.setUint16(34, 16, true);
  text(36, 'data');
  data.setUint32(40, frames * 2, true);
  return URL.createObjectURL(new Blob([data.buffer], { type: 'audio/wav' }));
}

export interface PlayerState {
  playing: boolean;
  currentTime: number;
  duration: number;
  error: string | null;
}

/** The state without the time: what changes only on play, pause, a new length or an error. */
export type PlayerFacts = Omit<PlayerState, 'currentTime'>;

export interface PlayerMix {
  mixer: Readonly<Partial<Record<string, MixerEntry>>>;
  silences: Readonly<Record<string, readonly Span[]>>;
  range: Span | null;
}

/** One media element of the page. */
interface Channel {
  element: HTMLAudioElement;
}

interface Track {
  id: string;
  channel: Channel;
  /** The stem's length as its element tells it (the longest it told); null until its metadata came. */
  length: number | null;
  /** Past its end: paused and silent until the position comes back within it. */
  resting: boolean;
  /** Where it was last seen, and when (page time, ms), to tell it playing. */
  seen: number;
  seenAt: number;
  /** Looks in a row at which its time went on at about the page's pace. */
  steady: number;
  /** Given up on: the user's next start loads its file again. */
  broken: boolean;
  /** Starts it did not answer, and loads of its file again, since the stems last played in step. */
  tries: number;
  reloads: number;
  /**
   * Where its sound ended short of its length since the user's last start
   * or seek: it ended again at once when started there.
   */
  cut: number | null;
}

/**
 * The page's media elements, one per lane, made once and kept for the
 * page's life; each session gives them new sources. The web view holds a
 * descriptor (a Unix socket) and memory for every media element that has
 * played until its garbage collector frees the element, which in a long
 * session can take dozens of sessions: new elements for every session grew
 * the page's process with each Studio played. So a session that ends drops
 * the elements' sources. One more element plays silence, started first
 * whenever the stems start (see `silence`).
 */
export class AudioRig {
  private readonly channels: Channel[] = [];
  private silent: HTMLAudioElement | null = null;

  /** The k-th element (from 0), made on first use. */
  channel(index: number): Channel {
    while (this.channels.length <= index) {
      const element = new Audio();
      element.crossOrigin = 'anonymous';
      element.preload = 'metadata';
      this.channels.push({ element });
    }
    return this.channels[index]!;
  }

  /** The silent element, made on first use; null where the page cannot make one. */
  primer(): HTMLAudioElement | null {
    if (!this.silent) {
      const source = silence();
      if (source === null) return null;
      this.silent = new Audio();
      this.silent.loop = true;
      this.silent.src = source;
    }
    return this.silent;
  }
}

let pageRig: AudioRig | null = null;

/** The one rig of the page. */
export function sharedAudioRig(): AudioRig {
  pageRig ??= new AudioRig();
  return pageRig;
}

const IDLE: PlayerState = Object.freeze({ playing: false, currentTime: 0, duration: 0, error: null });
const IDLE_FACTS: PlayerFacts = Object.freeze({ playing: false, duration: 0, error: null });

/** The page's time in milliseconds. */
const pageNow = (): number => performance.now();

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

/**
 * What the stems do: nothing; play silently once after a session loads (an
 * element's first start takes far longer than the next ones, so the user's
 * first start would not be together); and while the user wants them
 * playing, get ready at the clock's position (paused, moved there), start
 * together until every one plays, or play in step.
 */
type Phase = 'idle' | 'warming' | 'readying' | 'launching' | 'playing';

export class StemPlayer {
  private state: PlayerState = IDLE;
  private facts: PlayerFacts = IDLE_FACTS;
  private readonly listeners = new Set<() => void>();
  private tracks: Track[] = [];
  private applied = new Map<string, number>();
  /** The position from which a range end is watched. */
  private reference = 0;
  /** Where the clock stands while the stems do not play in step, and its last reading while they do. */
  private held = 0;
  private phase: Phase = 'idle';
  /** Whether the stems were started silently in the warming phase. */
  private warmed = false;
  /** When the phase began (page time, ms). */
  private phaseAt = 0;
  /** Whether any stem has answered since the user's last press. */
  private answered = false;
  /** Starts together since the stems last played in step, and how far apart the stems may stand. */
  private launches = 0;
  private tolerance = STRAY;
  private generation = 0;
  private watchdog: ReturnType<typeof setInterval> | null = null;
  private lastShown = 0;
  private mix: PlayerMix = { mixer: {}, silences: {}, range: null };
  private released: (() => void)[] = [];

  constructor(
    private readonly source: (path: string) => string,
    private readonly rig: AudioRig = sharedAudioRig(),
    private readonly now: () => number = pageNow,
  ) {}

  getState = (): PlayerState => this.state;

  /**
   * The state without the time, the same object until one of its members
   * changes: a view that reads only these is not drawn again four times a
   * second while the stems play.
   */
  getFacts = (): PlayerFacts => this.facts;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(patch: Partial<PlayerState>): void {
    const next = { ...this.state, ...patch };
    const factsMoved =
      next.playing !== this.state.playing || next.duration !== this.state.duration || next.error !== this.state.error;
    if (!factsMoved && next.currentTime === this.state.currentTime) return;
    if (factsMoved) this.facts = { playing: next.playing, duration: next.duration, error: next.error };
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  /** Whether a stem has nothing to play at `position`: it lies at or past its end. */
  private pastEnd(track: Track, position: number): boolean {
    const end = track.cut ?? track.length;
    return end !== null && position >= end - END_MARGIN;
  }

  /** The session's length: the longest stem's. */
  private measure(): void {
    let longest = 0;
    for (const track of this.tracks) longest = Math.max(longest, track.length ?? 0);
    this.set({ duration: longest });
  }

  /** Takes a new stems map: everything before it is released. */
  load(stems: Readonly<Record<string, string>>): void {
    this.release();
    this.state = IDLE;
    this.facts = IDLE_FACTS;
    this.held = 0;
    this.reference = 0;
    for (const listener of [...this.listeners]) listener();
    for (const id of STEM_IDS) {
      const path = stems[id];
      if (typeof path !== 'string' || path === '') continue;
      const channel = this.rig.channel(this.tracks.length);
      channel.element.src = this.source(path);
      channel.element.playbackRate = 1;
      this.tracks.push({ id, channel, length: null, resting: false, seen: 0, seenAt: 0, steady: 0, broken: false, tries: 0, reloads: 0, cut: null });
    }
    for (const track of this.tracks) this.watch(track);
    this.applyGains(0);
    if (this.tracks.length > 0) {
      this.enter('warming');
      this.watchdog = setInterval(this.check, CHECK_MS);
    }
  }

  private watch(track: Track): void {
    const { element } = track.channel;
    const on = (name: string, handler: () => void) => {
      element.addEventListener(name, handler);
      this.released.push(() => element.removeEventListener(name, handler));
    };
    // A length from the file's metadata, or refined by the web view as it
    // plays. The longest told counts: the web view may tell a shorter one
    // for a while after a seek, which is no change of the file.
    const learn = () => {
      const d = element.duration;
      if (!Number.isFinite(d) || d <= 0) return;
      if (track.length !== null && d <= track.length) return;
      track.length = d;
      this.measure();
    };
    on('loadedmetadata', learn);
    on('durationchange', learn);
    // An end is the element's word, not the file's: the check judges it
    // against the clock.
    on('error', () => this.fail(READ_FAILED));
  }

  /**
   * Lets the session go: the elements stop and drop their sources. The
   * elements stay with the page's rig for the next session (see AudioRig).
   */
  release(): void {
    this.halt();
    for (const undo of this.released.splice(0)) undo();
    for (const { channel } of this.tracks) {
      channel.element.removeAttribute('src');
      channel.element.load();
    }
    this.tracks = [];
    this.applied = new Map();
  }

  dispose(): void {
    this.release();
    this.listeners.clear();
  }

  /** The mixer, muted regions and range the gains follow. */
  setMix(mix: PlayerMix): void {
    const rangeMoved = mix.range !== this.mix.range;
    this.mix = mix;
    if (rangeMoved) this.reference = this.getCurrentTime();
    this.applyGains(this.getCurrentTime());
  }

  /**
   * The player's clock: while the stems play in step, where they stand (the
   * middle one of them); otherwise where it was left (paused, getting
   * ready, starting, regrouping after a stall).
   */
  getCurrentTime = (): number => {
    if (this.phase === 'playing' || this.phase === 'launching') {
      const times: number[] = [];
      for (const track of this.tracks) {
        const element = track.channel.element;
        const plays = this.phase === 'playing' || track.steady >= 2;
        if (plays && !track.resting && !element.paused && !element.seeking) times.push(element.currentTime);
      }
      if (times.length > 0) this.held = median(times);
    }
    return this.held;
  };

  private applyGains(time: number): void {
    const ids = this.tracks.map((track) => track.id);
    const gains = stemGainsAt(ids, this.mix.mixer, this.mix.silences, time);
    for (const { id, channel } of this.tracks) {
      const gain = gains[id] ?? 0;
      if (this.applied.get(id) === gain) continue;
      this.applied.set(id, gain);
      channel.element.volume = gain;
    }
  }

  private unwatch(): void {
    if (this.watchdog !== null) clearInterval(this.watchdog);
    this.watchdog = null;
  }

  /** Stops every element where the clock stands; the clock stands there too. */
  private halt(): number {
    const at = this.getCurrentTime();
    if (this.phase === 'warming' && this.warmed) {
      // Cut short: the silent start's stems go back to the start, with their gains.
      this.phase = 'idle';
      this.warmed = false;
      this.moveAll(this.held);
      this.applied = new Map();
      this.applyGains(this.held);
    }
    this.generation += 1;
    this.phase = 'idle';
    this.unwatch();
    for (const track of this.tracks) track.channel.element.pause();
    this.rig.primer()?.pause();
    this.held = at;
    return at;
  }

  /** Stops everything and tells why: the state, the sound and the position agree. */
  private fail(error: string): void {
    const at = this.halt();
    this.set({ playing: false, error, currentTime: at });
  }

  /** Every element paused at `time`; one that is shorter rests at its end. */
  private moveAll(time: number): void {
    for (const track of this.tracks) {
      const element = track.channel.element;
      element.pause();
      track.steady = 0;
      if (this.pastEnd(track, time)) {
        track.resting = true;
        if (track.length !== null && element.readyState >= HAVE_METADATA && element.currentTime < track.length)
          element.currentTime = track.length;
      } else {
        track.resting = false;
        if (element.readyState >= HAVE_METADATA && Math.abs(element.currentTime - time) > 0.0005)
          element.currentTime = time;
      }
    }
  }

  toggle = (): void => {
    if (this.state.playing) {
      const at = this.halt();
      this.set({ playing: false, currentTime: at });
      this.applyGains(at);
      return;
    }
    if (this.tracks.length === 0) return;
    const ended = this.state.duration > 0 && this.held >= this.state.duration - END_MARGIN;
    const position = playStartPosition(this.mix.range, this.held, ended);
    this.answered = false;
    this.launches = 0;
    for (const track of this.tracks) {
      track.tries = 0;
      track.reloads = 0;
      this.uncut(track);
      // The user's own start tries again from scratch, after a give-up too.
      if (track.broken || track.channel.element.error !== null) {
        track.broken = false;
        track.channel.element.load();
      }
    }
    this.reference = position;
    this.regroup(position);
    // The button says what the press did; the time, where the sound is.
    this.lastShown = position;
    this.set({ playing: true, error: null, currentTime: position });
  };

  /**
   * Every stem to `position`, paused, to start together once each is ready
   * there; the clock stands there meanwhile.
   */
  private regroup(position: number): void {
    this.halt();
    this.held = position;
    this.moveAll(position);
    this.applyGains(position);
    this.enter('readying');
    this.watchdog = setInterval(this.check, CHECK_MS);
  }

  private enter(phase: Phase): void {
    this.phase = phase;
    this.phaseAt = this.now();
  }

  /** Stops every element at `position`, ending any start under way. */
  private stopAt(position: number): void {
    this.halt();
    this.moveAll(position);
    this.held = position;
    this.reference = position;
    this.set({ playing: false, currentTime: position });
    this.applyGains(position);
  }

  private readonly check = (): void => {
    const now = this.now();
    if (this.phase === 'warming') this.warm(now);
    else if (this.phase === 'readying') this.ready(now);
    else if (this.phase === 'launching') this.launched(now);
    else if (this.phase === 'playing') this.keep(now);
  };

  /**
   * Warming: once every stem knows its length, all play silently from the
   * start, the silent element first, until each plays (or a while has
   * passed), then wait at the start again with their gains.
   */
  private warm(now: number): void {
    const elements = this.tracks.map((track) => track.channel.element);
    if (!this.warmed) {
      if (elements.some((element) => element.readyState < HAVE_METADATA) && now - this.phaseAt < READY_WAIT_MS) return;
      this.warmed = true;
      this.phaseAt = now;
      for (const element of elements) element.volume = 0;
      this.rig.primer()?.play().catch(() => undefined);
      for (const element of elements) element.play().catch(() => undefined);
      return;
    }
    const done = elements.every((element) => element.currentTime > 0.05 || element.error !== null);
    if (!done && now - this.phaseAt < LAUNCH_WAIT_MS) return;
    this.halt();
    this.warmed = false;
    this.moveAll(this.held);
    this.applied = new Map();
    this.applyGains(this.held);
  }

  /** A stem that rested where its sound ended short reads its file again: it may be whole by now. */
  private uncut(track: Track): void {
    if (track.cut === null) return;
    track.cut = null;
    track.channel.element.load();
  }

  /** The stems that should sound at the clock's position. */
  private active(): Track[] {
    return this.tracks.filter((track) => !track.resting);
  }

  /**
   * Readying: once every stem that should sound stands ready at the
   * position, all start together, the silent element first. One that is not
   * ready in time loads its file again; after that, it is unreadable.
   */
  private ready(now: number): void {
    const position = this.held;
    const active = this.active();
    if (active.length === 0) {
      this.finish(position);
      return;
    }
    const late: Track[] = [];
    for (const track of active) {
      const element = track.channel.element;
      // Its metadata came only now (a first load, a reload): put in place.
      if (element.readyState >= HAVE_METADATA && !element.seeking) {
        // Its element tells that its sound ends before the position (it
        // ended there, or reads a shorter length now): it rests there until
        // the user's next start or seek, the file's length kept.
        const ends = element.ended ? element.currentTime : element.duration;
        if (Number.isFinite(ends) && ends < (track.length ?? Infinity) && position >= ends - END_MARGIN) {
          track.cut = ends;
        }
        if (this.pastEnd(track, position)) {
          track.resting = true;
          continue;
        }
        if (Math.abs(element.currentTime - position) > 0.05) element.currentTime = position;
      }
      if (element.readyState < HAVE_CURRENT_DATA || element.seeking) late.push(track);
    }
    if (late.length > 0) {
      if (now - this.phaseAt < READY_WAIT_MS) return;
      for (const track of late) {
        track.reloads += 1;
        if (track.reloads > RELOADS) {
          for (const given of late) given.broken = true;
          this.fail(this.answered ? READ_FAILED : START_FAILED);
          return;
        }
        track.channel.element.load();
      }
      this.phaseAt = now;
      return;
    }
    const generation = this.generation;
    const started = this.active();
    this.rig.primer()?.play().catch(() => undefined);
    for (const track of started) {
      track.steady = 0;
      track.seen = track.channel.element.currentTime;
      track.seenAt = now;
      // A start that an element refuses stops every stem; one cut short
      // (a newer start or a stop paused it, or its file is loaded again)
      // does not count.
      track.channel.element.play().catch((error: unknown) => {
        const cut = error instanceof Error && error.name === 'AbortError';
        if (generation === this.generation && !cut) this.fail(START_FAILED);
      });
    }
    this.enter('launching');
  }

  /**
   * Launching: once every started stem plays, the clock runs from them if
   * they stand together; otherwise they regroup where the middle of them
   * stands.
   */
  private launched(now: number): void {
    for (const track of this.active()) {
      const element = track.channel.element;
      // Ended again at once where it ended short of its length: its sound
      // ends there; it rests.
      if (element.ended && element.currentTime < (track.length ?? Infinity)) {
        track.cut = element.currentTime;
        track.resting = true;
      }
    }
    const active = this.active();
    if (active.length === 0) {
      this.finish(this.held);
      return;
    }
    for (const track of active) this.see(track, now);
    const playing = active.filter((track) => track.steady >= 2);
    if (playing.length < active.length) {
      if (now - this.phaseAt < LAUNCH_WAIT_MS) return;
      // A stem that does not play when started loads its file again after
      // two tries; one that still does not is unreadable.
      for (const track of active) {
        if (playing.includes(track) || (track.tries += 1) < 2) continue;
        track.tries = 0;
        track.reloads += 1;
        if (track.reloads > RELOADS) {
          track.broken = true;
          this.fail(this.answered ? READ_FAILED : START_FAILED);
          return;
        }
        track.channel.element.load();
      }
      if (playing.length === 0) {
        this.regroup(this.held);
        return;
      }
    }
    this.answered = true;
    const times = playing.map((track) => track.channel.element.currentTime);
    const middle = median(times);
    const apart = Math.max(...times.map((time) => Math.abs(time - middle)));
    this.launches += 1;
    if (playing.length < active.length || (apart > IN_STEP && this.launches < LAUNCHES)) {
      this.regroup(middle);
      return;
    }
    this.launches = 0;
    this.tolerance = Math.max(STRAY, apart + STRAY_MARGIN);
    for (const track of active) {
      track.tries = 0;
      track.reloads = 0;
    }
    this.enter('playing');
    this.keep(now);
  }

  /**
   * Playing: the stems are judged against the clock; a stem past its end
   * rests; one that stalls, strays or ends short of its length makes the
   * stems regroup where the clock stands.
   */
  private keep(now: number): void {
    const t = this.getCurrentTime();
    const range = this.mix.range;
    if (range && crossedRangeEnd(range, this.reference, t)) {
      this.stopAt(range.end);
      return;
    }
    if (this.state.duration > 0 && t >= this.state.duration - END_MARGIN / 2) {
      this.finish(this.state.duration);
      return;
    }
    let astray = false;
    for (const track of this.tracks) {
      const element = track.channel.element;
      if (this.pastEnd(track, t)) {
        if (!track.resting) {
          track.resting = true;
          element.pause();
        }
        continue;
      }
      if (track.resting) {
        // The position lies within it again: its length grew.
        astray = true;
        continue;
      }
      this.see(track, now);
      // Ended short of its length (its element's word only: the file is
      // not taken for changed), stopped, stalled or astray.
      if (element.ended || element.paused || now - track.seenAt >= STALLED_MS || Math.abs(element.currentTime - t) > this.tolerance)
        astray = true;
    }
    if (astray) {
      this.regroup(t);
      return;
    }
    if (this.active().length === 0) {
      this.finish(t);
      return;
    }
    this.applyGains(t);
    if (Math.abs(t - this.lastShown) >= 0.25 || t < this.lastShown) {
      this.lastShown = t;
      this.set({ currentTime: t });
    }
  }

  /**
   * Notes whether a stem plays: its time went on, at about the pace of the
   * page's time, at looks in a row. The web view tells a new time every few
   * milliseconds, not at every look, and a seek that lands moves the time
   * too, without playing.
   */
  private see(track: Track, now: number): void {
    const element = track.channel.element;
    const time = element.currentTime;
    if (element.paused || element.seeking) {
      track.steady = 0;
      track.seen = time;
      track.seenAt = now;
      return;
    }
    if (time === track.seen) return;
    const went = time - track.seen;
    const took = (now - track.seenAt) / 1000;
    track.steady = went > 0 && went >= took / 4 && went <= took * 4 + 0.005 ? track.steady + 1 : 0;
    track.seen = time;
    track.seenAt = now;
  }

  /** The end of the song, or of the stems that play: every stem stops there. */
  private finish(at: number): void {
    const { duration } = this.state;
    const position = duration > 0 && at >= duration - END_MARGIN ? duration : at;
    this.halt();
    this.held = position;
    this.set({ playing: false, currentTime: position });
    this.applyGains(position);
  }

  stop = (): void => {
    this.stopAt(stopPosition(this.mix.range));
  };

  /**
   * Every stem to the time. Playing, every stem starts over from there
   * together, as at a start; paused, they wait there.
   */
  seek = (time: number): void => {
    const target = Math.min(Math.max(0, Number.isFinite(time) ? time : 0), this.state.duration);
    for (const track of this.tracks) this.uncut(track);
    this.launches = 0;
    this.reference = target;
    this.lastShown = target;
    if (this.state.playing) {
      this.regroup(target);
      this.set({ currentTime: target });
      return;
    }
    this.held = target;
    this.moveAll(target);
    this.set({ currentTime: target });
    this.applyGains(target);
  };
}
