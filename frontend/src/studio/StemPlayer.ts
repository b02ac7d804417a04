// SPDX-License-Identifier: MIT
// Plays the stems of one session in step: one audio graph fed by every
// stem, on the graph's own clock. Each stem's sound comes decoded, a chunk
// at a time (stemSource.ts), and every chunk is placed on the audio
// context's timeline at the exact time of its first sample; one gain node
// per stem leads to the output. So the stems are in step by construction,
// to the sample, however the page, the network or the machine is late:
// a chunk that comes after its time is played from the sample that is due,
// never from its start.
//
// The position is the start position plus the context's time since the
// start (less the output's latency, where the web view tells one, for what
// the Studio shows). The player keeps a few seconds placed ahead of it, no
// more, so an hour-long set of eight stems is never held whole. When a stem
// that still sounds is about to run out of placed sound, the whole context
// is suspended (its clock stops, and every stem with it) until every stem
// has a second ahead again: a stalled stem is waited for, never followed. A
// stem past its end has nothing placed and is silent; a seek or a start
// places it again from where the song stands. A file that changes on disk
// (its identity, not a length a reading tells) is said, with its new
// length, and read again from a moment ahead.
//
// A stem that cannot be read now (its drive fails reads or does not answer)
// is waited for like a stalled one, said by name, and tried again until it
// reads: then every stem plays on together. A stem whose file is no sound
// (gone, refused, replaced by other bytes) is said by name and left silent
// while the others play on; it joins in again once its file reads. While
// the stems are waited for, the player says so (`waiting`), never that it
// plays.
//
// Where this differs from a player of one media element per stem (the
// Studio's first design), on purpose: no media elements, no media-element
// sources (WebKitGTK's elements are each a GStreamer pipeline with a clock,
// a sink, stalls, seeks and an end of its own, and an element routed into a
// graph tells how far it has handed sound to it, not what sounds); the
// sound is decoded by FFmpeg in the app's asset server; a stall suspends
// the context rather than letting one stem fall behind; and the stems need
// no drift correction, since they share one clock. The player's state,
// operations, gains and their smoothing are as they were.
import type { Span } from '../bridge/ipc';
import { listText } from '../common/messages';
import { monotonicNow, timeText } from '../common/time';
import type { MixerEntry } from '../domain/mixer';
import { STEM_IDS } from '../domain/stems';
import { StemReadError, type StemChunk, type StemInfo, type StemSource, type StemStream } from './stemSource';
import { crossedRangeEnd, playStartPosition, stemGainsAt, stopPosition } from './trim/trim';
import { laneLabel } from './view';

export const READ_FAILED = 'No se pudo leer una pista. Comprueba los archivos de la carpeta de salida.';
export const START_FAILED = 'Una pista no pudo reproducirse. Vuelve a intentarlo o revisa la carpeta de salida.';

/** What the Studio says of stems it cannot read now: their drive fails or does not answer. */
export function unreadableNowText(labels: readonly string[]): string {
  return labels.length === 1
    ? `No se puede leer la pista ${labels[0]}: la unidad donde está no responde o falla al leer. La reproducción espera y seguirá sola cuando responda.`
    : `No se pueden leer las pistas ${listText(labels)}: la unidad donde están no responde o falla al leer. La reproducción espera y seguirá sola cuando responda.`;
}

/** What the Studio says of stems whose file holds no sound it can play (gone, refused, other bytes). */
export function unreadableText(labels: readonly string[]): string {
  return labels.length === 1
    ? `No se puede leer la pista ${labels[0]}: su archivo ya no está o no es un audio que se pueda reproducir. Comprueba los archivos de la carpeta de salida.`
    : `No se pueden leer las pistas ${listText(labels)}: sus archivos ya no están o no son audio que se pueda reproducir. Comprueba los archivos de la carpeta de salida.`;
}

/** What the Studio says of a stem whose file changed on disk while it played. */
export function changedText(label: string, length: number): string {
  return `La pista ${label} cambió en el disco mientras sonaba: ahora dura ${timeText(length)}.`;
}

/** Smoothing of gain changes from the controls and of the muted regions while playing. */
export const CONTROL_SMOOTHING = 0.015;
export const REGION_SMOOTHING = 0.004;

/** Sound asked for at once, per stem (seconds). */
export const CHUNK_SECONDS = 0.5;
/**
 * A stopped node ends only while its context renders, and the web view keeps
 * every node that has not ended: the context runs this long after a run
 * ends before it is suspended, the stems of a session let go keep their
 * gains until then (ms).
 */
const QUIET_AFTER_MS = 300;
/** Sound kept placed ahead of the position, per stem: a few seconds, not more. */
export const AHEAD_SECONDS = 3;
/** A stem with less than this placed ahead stops the clock (seconds)... */
export const LOW_SECONDS = 0.3;
/** ...until every stem has this much again (seconds). */
export const READY_SECONDS = 1;
/**
 * The stems start once each has this much (seconds): its first chunk. The
 * next ones come within milliseconds once its decode runs, and a start
 * should follow a press or a seek at once.
 */
export const START_SECONDS = CHUNK_SECONDS;
/** The first sound of a start lies this far after the start is decided (seconds). */
const START_LEAD = 0.05;
/** A chunk that comes too late for its time starts this far ahead, from its due sample (seconds). */
const LATE_LEAD = 0.05;
/** A stem read again after its file changed joins in this far ahead of the position (seconds). */
const REJOIN_LEAD = 0.5;
/** How often the player looks at its stems (ms). */
const TICK_MS = 50;
/**
 * A chunk not come this long after it was asked for is asked for again from
 * where the stem stands, and the stem is said not to answer; each time in a
 * row waits twice as long, up to READ_TIMEOUT_MAX_MS: a hung drive is not
 * asked again and again (ms).
 */
export const READ_TIMEOUT_MS = 8000;
export const READ_TIMEOUT_MAX_MS = 32_000;
/** A stem whose read failed on its way (its drive failed it) is tried again this long after (ms). */
export const RETRY_MS = 1000;
/**
 * A seek while playing starts the stems again at once, unless another came
 * less than this long before: then once no other seek came for this long
 * (ms). A drag of the slider reads the stems at its first and its last
 * position only.
 */
export const SEEK_SETTLE_MS = 60;
/** How often every stem's file is asked whether it changed on disk (ms). */
export const WATCH_MS = 2000;

export interface PlayerState {
  /** The stems sound. */
  playing: boolean;
  /**
   * The stems are to sound and are waited for: a start's or a seek's first
   * sound, a stem that ran short or cannot be read now. Nothing sounds and
   * the time stands.
   */
  waiting: boolean;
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

export type ContextMaker = () => AudioContext;

/** A chunk on the run's timeline, in seconds from the run's start. */
interface Placed {
  node: AudioBufferSourceNode;
  from: number;
  to: number;
  /** Its first seconds not played: it came after their time. */
  late: number;
}

/** One stem's reading during a run. */
interface Feed {
  stream: StemStream;
  /** Where its next chunk lies on the run's timeline (seconds). */
  next: number;
  ended: boolean;
  /** A chunk is asked for; since when (page time, ms). */
  reading: boolean;
  askedAt: number;
  /** Readings opened again in a row for want of an answer. */
  lapses: number;
  /** Not asked again before this page time (ms): its last read failed on its way. */
  retryAt: number;
  /** Chunks come before the run's start, placed when it starts. */
  waiting: { buffer: AudioBuffer; at: number }[];
  placed: Placed[];
}

interface Track {
  id: string;
  source: StemSource;
  /** The stem's length (seconds) and its file's identity, as last told; null until told. */
  length: number | null;
  identity: string | null;
  /** Its file holds no sound to play (gone, refused, other bytes): it is left silent until its file reads. */
  refused: boolean;
  /**
   * Its file itself was refused (gone, not allowed), asked what it is or
   * read: once it tells again, it is read again. (A file whose head tells
   * but whose sound does not decode is not read again until it changes.)
   */
  fileRefused: boolean;
  /** It cannot be read now (its drive fails or does not answer): the run waits for it. */
  failing: boolean;
  /** Its file is being asked what it is. */
  asking: boolean;
  gain: GainNode | null;
  feed: Feed | null;
}

/** One stretch of playing from one position: the run's timeline starts there. */
interface Run {
  from: number;
  rate: number;
  /** The context's time of the run's start, once the stems sound. */
  start: number | null;
}

/**
 * idle: nothing sounds; starting: the stems are read up to their first
 * second before they start together; playing; stalled: the context is
 * suspended until every stem has sound ahead again.
 */
type Phase = 'idle' | 'starting' | 'playing' | 'stalled';

const IDLE: PlayerState = Object.freeze({ playing: false, waiting: false, currentTime: 0, duration: 0, error: null });
const IDLE_FACTS: PlayerFacts = Object.freeze({ playing: false, waiting: false, duration: 0, error: null });

// One audio context for the page's whole life, suspended between runs: the
// web view keeps much of every context it made, closed or not, and a context
// per Studio visit grew its process by megabytes a visit.
let pageContext: AudioContext | null = null;
/** The player that last took its context: only it suspends it. */
let contextHolder: object | null = null;

function defaultContext(): AudioContext {
  if (!pageContext || pageContext.state === 'closed') pageContext = new AudioContext({ latencyHint: 'playback' });
  return pageContext;
}

export class StemPlayer {
  private state: PlayerState = IDLE;
  private facts: PlayerFacts = IDLE_FACTS;
  private readonly listeners = new Set<() => void>();
  private tracks: Track[] = [];
  private applied = new Map<string, number>();
  private mix: PlayerMix = { mixer: {}, silences: {}, range: null };
  /** The first mix of a session is set at once, not faded to. */
  private fresh = true;
  private context: AudioContext | null = null;
  private quieting: ReturnType<typeof setTimeout> | null = null;
  /** The gains of a session let go, disconnected once their nodes have ended. */
  private leaving: GainNode[] = [];
  private run: Run | null = null;
  private phase: Phase = 'idle';
  /** Where the clock stands while nothing plays. */
  private held = 0;
  /** The position from which a range end is watched. */
  private reference = 0;
  /** The time last told to the Studio. */
  private shown = 0;
  /**
   * What was said last that stays until the next start (a file changed, a
   * start that failed); what is said of the stems that cannot be read comes
   * before it.
   */
  private said: string | null = null;
  /** When the run under way began to start (page time, ms). */
  private startingSince = 0;
  /** Invalidates the answers of readings and requests of an earlier run or session. */
  private generation = 0;
  private session = 0;
  private ticker: ReturnType<typeof setInterval> | null = null;
  private frame = 0;
  private settle: ReturnType<typeof setTimeout> | null = null;
  /** When the last seek while playing came (page time, ms). */
  private lastSeek = -Infinity;
  private watcher: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly sourceFor: (path: string) => StemSource,
    private readonly makeContext: ContextMaker = defaultContext,
    private readonly now: () => number = monotonicNow,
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
      next.playing !== this.state.playing ||
      next.waiting !== this.state.waiting ||
      next.duration !== this.state.duration ||
      next.error !== this.state.error;
    if (!factsMoved && next.currentTime === this.state.currentTime) return;
    if (factsMoved) this.facts = { playing: next.playing, waiting: next.waiting, duration: next.duration, error: next.error };
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  /** Takes a new stems map: everything before it is released. */
  load(stems: Readonly<Record<string, string>>): void {
    this.release();
    this.state = IDLE;
    this.facts = IDLE_FACTS;
    this.held = 0;
    this.reference = 0;
    this.shown = 0;
    this.fresh = true;
    this.said = null;
    for (const listener of [...this.listeners]) listener();
    for (const id of STEM_IDS) {
      const path = stems[id];
      if (typeof path !== 'string' || path === '') continue;
      this.tracks.push({
        id,
        source: this.sourceFor(path),
        length: null,
        identity: null,
        refused: false,
        fileRefused: false,
        failing: false,
        asking: false,
        gain: null,
        feed: null,
      });
    }
    if (this.tracks.length === 0) return;
    // The graph is made now, quiet, not at the first press: making an
    // audio context can take the web view a second on a busy machine.
    try {
      this.graph();
      this.quietSoon();
    } catch {
      // Made again at the press, which then tells the failure.
      this.context = null;
    }
    for (const track of this.tracks) void this.ask(track);
    // Every stem, one that cannot be read too: its file may be back.
    this.watcher = setInterval(() => {
      for (const track of this.tracks) void this.ask(track);
    }, WATCH_MS);
  }

  /**
   * Lets the session go: nothing sounds, every reading ends; once what was
   * stopped has ended, its gains leave the graph and the context is suspended.
   */
  release(): void {
    this.halt(false);
    this.session += 1;
    if (this.watcher !== null) clearInterval(this.watcher);
    this.watcher = null;
    for (const track of this.tracks) if (track.gain) this.leaving.push(track.gain);
    this.quietSoon();
    this.tracks = [];
    this.applied = new Map();
  }

  dispose(): void {
    this.release();
    this.listeners.clear();
  }

  /** The session's length: the longest stem's. */
  private measure(): void {
    let longest = 0;
    for (const track of this.tracks) longest = Math.max(longest, track.length ?? 0);
    this.set({ duration: longest });
  }

  /**
   * Asks a stem's file what it is: its length, the first time; after that,
   * whether it changed on disk (another identity), became no sound to play,
   * or reads again.
   */
  private async ask(track: Track): Promise<void> {
    if (track.asking) return;
    track.asking = true;
    const session = this.session;
    let info: StemInfo;
    try {
      info = await track.source.info();
    } catch (error) {
      if (session !== this.session) return;
      track.asking = false;
      // A drive that does not answer now tells nothing of the file: the reads say it.
      if (error instanceof StemReadError && error.refused) {
        if (!track.refused) this.refuse(track);
        track.fileRefused = true;
      }
      return;
    }
    if (session !== this.session) return;
    track.asking = false;
    const first = track.length === null || track.identity === null || info.identity === null;
    if (first) {
      if (track.identity === null) track.identity = info.identity;
      if (track.length === null || info.length > track.length) track.length = info.length;
      this.measure();
    } else if (info.identity !== track.identity) {
      this.changed(track, info);
      return;
    }
    if (track.refused && track.fileRefused) {
      // Its file tells again: it is read again.
      track.refused = false;
      this.tell();
      this.rejoin(track);
    }
    track.fileRefused = false;
  }

  /** A stem's file changed on disk: it is said, and the stem is read again from the new file. */
  private changed(track: Track, info: StemInfo): void {
    track.identity = info.identity;
    track.length = info.length;
    track.refused = false;
    track.fileRefused = false;
    this.measure();
    this.said = changedText(laneLabel(track.id, this.tracks.length), info.length);
    this.tell();
    const feed = track.feed;
    if (feed && feed.stream.identity === info.identity) return; // already reads the new file
    this.rejoin(track);
  }

  /** A stem joins the run under way a moment ahead, from its file as it is now. */
  private rejoin(track: Track): void {
    const run = this.run;
    if (this.phase === 'idle' || !run) return;
    const at = run.start === null ? 0 : this.runTime() + REJOIN_LEAD;
    this.cut(track, at);
    if (track.length === null || run.from + at < track.length) track.feed = this.openFeed(track, at);
    this.pump();
  }

  /**
   * A stem's file holds no sound to play: it is said and falls silent at
   * once, the others play on; with no stem left to read, the player stops.
   */
  private refuse(track: Track): void {
    track.refused = true;
    track.failing = false;
    if (this.run?.start != null) this.cut(track, this.runTime() + LATE_LEAD);
    else this.cut(track, 0);
    this.tell();
    if (this.phase !== 'idle' && this.tracks.every((t) => t.refused)) {
      const at = this.getCurrentTime();
      this.halt(true);
      this.held = at;
      this.tell();
      this.set({ playing: false, waiting: false, currentTime: at });
      return;
    }
    this.pump();
  }

  /**
   * The error the Studio shows: the stems that cannot be read now while the
   * player waits for them (one tried again with sound still ahead is not
   * waited for), those whose file holds no sound, then what was said last.
   */
  private tell(): void {
    const count = this.tracks.length;
    const labels = (pick: (track: Track) => boolean) => this.tracks.filter(pick).map((track) => laneLabel(track.id, count));
    const waits = this.phase === 'starting' || this.phase === 'stalled';
    const failing = labels((track) => waits && track.failing && !track.refused);
    const refused = labels((track) => track.refused);
    const parts = [failing.length > 0 ? unreadableNowText(failing) : null, refused.length > 0 ? unreadableText(refused) : null, this.said];
    const text = parts.filter((part) => part !== null).join(' ');
    this.set({ error: text === '' ? null : text });
  }

  /** Ends a stem's reading at `at` on the run's timeline: what is placed from there on is taken away. */
  private cut(track: Track, at: number): void {
    const feed = track.feed;
    if (!feed) return;
    const run = this.run;
    for (const placed of feed.placed) {
      try {
        if (placed.from >= at || run?.start == null) placed.node.stop();
        else if (placed.to > at) placed.node.stop(run.start + at);
      } catch {
        // never started
      }
    }
    feed.stream.close();
    track.feed = null;
  }

  /** The mixer, muted regions and range the gains follow. */
  setMix(mix: PlayerMix): void {
    const rangeMoved = mix.range !== this.mix.range;
    const gainsMoved = mix.mixer !== this.mix.mixer || mix.silences !== this.mix.silences;
    this.mix = mix;
    if (rangeMoved) this.reference = this.getCurrentTime();
    if (this.fresh) {
      this.fresh = false;
      this.applyGains(this.getCurrentTime(), 0);
    } else if (gainsMoved) {
      this.applyGains(this.getCurrentTime(), CONTROL_SMOOTHING);
    }
  }

  /** The output's latency as the web view tells it; 0 where it tells none. */
  private latency(): number {
    const latency = this.context?.outputLatency;
    return typeof latency === 'number' && Number.isFinite(latency) && latency > 0 ? latency : 0;
  }

  /** The run's time now: seconds since its start on the context's clock; 0 before it. */
  private runTime(): number {
    const run = this.run;
    if (!run || run.start === null || !this.context) return 0;
    return Math.max(0, this.context.currentTime - run.start);
  }

  /** Where the song stands: what sounds now, the output's latency taken off. */
  getCurrentTime = (): number => {
    const run = this.run;
    if ((this.phase !== 'playing' && this.phase !== 'stalled') || !run || run.start === null) return this.held;
    return run.from + Math.max(0, this.runTime() - this.latency());
  };

  /** A smoothing of 0 sets the gains at once (a new session, a new graph). */
  private applyGains(time: number, smoothing: number): void {
    const ids = this.tracks.map((track) => track.id);
    const gains = stemGainsAt(ids, this.mix.mixer, this.mix.silences, time);
    const context = this.context;
    for (const track of this.tracks) {
      const gain = gains[track.id] ?? 0;
      if (this.applied.get(track.id) === gain) continue;
      this.applied.set(track.id, gain);
      if (!track.gain || !context) continue;
      const param = track.gain.gain;
      if (smoothing > 0) {
        param.setTargetAtTime(gain, context.currentTime, smoothing);
      } else {
        param.cancelScheduledValues(0);
        param.setValueAtTime(gain, context.currentTime);
      }
    }
  }

  /** The graph, made once per session: one gain node per stem to the output, each set at once. */
  private graph(): AudioContext {
    if (!this.context || this.context.state === 'closed') this.context = this.makeContext();
    const context = this.context;
    contextHolder = this;
    if (this.tracks.some((track) => !track.gain)) {
      for (const track of this.tracks) {
        if (track.gain) continue;
        track.gain = context.createGain();
        track.gain.connect(context.destination);
      }
      this.applied = new Map();
      this.applyGains(this.held, 0);
    }
    return context;
  }

  /** Plays; playing or waiting for the stems (a start, a seek's, a stem that cannot be read now), pauses. */
  toggle = (): void => {
    if (this.phase !== 'idle' || this.settle !== null) {
      this.pause();
      return;
    }
    if (this.tracks.length === 0) return;
    const { duration } = this.state;
    const ended = duration > 0 && this.held >= duration - 1e-3;
    this.begin(playStartPosition(this.mix.range, this.held, ended));
  };

  private pause(): void {
    const at = this.getCurrentTime();
    this.halt(true);
    this.held = at;
    for (const track of this.tracks) track.failing = false;
    this.tell();
    this.set({ playing: false, waiting: false, currentTime: at });
    this.applyGains(at, CONTROL_SMOOTHING);
  }

  /**
   * Starts a run at `position`: every stem that has sound there is read
   * from there; they sound together once each has its first second (or its
   * end).
   */
  private begin(position: number): void {
    this.halt(false);
    let context: AudioContext;
    try {
      context = this.graph();
    } catch {
      this.fail(START_FAILED);
      return;
    }
    this.held = position;
    this.reference = position;
    this.shown = position;
    this.run = { from: position, rate: context.sampleRate, start: null };
    this.phase = 'starting';
    this.startingSince = this.now();
    // A stem whose file was no sound is tried again too: it may be again.
    for (const track of this.tracks) {
      track.failing = false;
      if (track.length === null || position < track.length) track.feed = this.openFeed(track, 0);
    }
    this.tell();
    this.set({ playing: false, waiting: true, currentTime: position });
    this.applyGains(position, CONTROL_SMOOTHING);
    const generation = this.generation;
    context.resume().catch(() => {
      if (generation === this.generation) this.fail(START_FAILED);
    });
    this.ticker = setInterval(this.pump, TICK_MS);
    this.frame = requestAnimationFrame(this.onFrame);
    this.pump();
  }

  private openFeed(track: Track, at: number): Feed {
    const run = this.run!;
    return {
      stream: track.source.open(run.from + at, run.rate),
      next: at,
      ended: false,
      reading: false,
      askedAt: 0,
      lapses: 0,
      retryAt: 0,
      waiting: [],
      placed: [],
    };
  }

  /**
   * Ends the run: nothing sounds, every reading ends. `quiet` also suspends
   * the context (nothing to play until the next start).
   */
  private halt(quiet: boolean): void {
    this.generation += 1;
    if (this.settle !== null) clearTimeout(this.settle);
    this.settle = null;
    if (this.ticker !== null) clearInterval(this.ticker);
    this.ticker = null;
    cancelAnimationFrame(this.frame);
    for (const track of this.tracks) this.cut(track, 0);
    this.run = null;
    this.phase = 'idle';
    if (quiet) this.quietSoon();
  }

  /** Suspends the context once what was stopped in it has ended (QUIET_AFTER_MS), unless a run began meanwhile. */
  private quietSoon(): void {
    const context = this.context;
    if (!context) return;
    if (this.quieting !== null) clearTimeout(this.quieting);
    // A stall left it suspended: it renders the stops first.
    if (context.state === 'suspended') context.resume().catch(() => undefined);
    this.quieting = setTimeout(() => {
      this.quieting = null;
      for (const gain of this.leaving.splice(0)) gain.disconnect();
      if (this.phase === 'idle' && contextHolder === this) context.suspend().catch(() => undefined);
    }, QUIET_AFTER_MS);
  }

  /** Stops everything and tells why: the state, the sound and the position agree. */
  private fail(error: string): void {
    const at = this.getCurrentTime();
    this.halt(true);
    this.held = at;
    for (const track of this.tracks) track.failing = false;
    this.said = error;
    this.tell();
    this.set({ playing: false, waiting: false, currentTime: at });
  }

  /** Stops every stem at `position`. */
  private stopAt(position: number): void {
    this.halt(true);
    this.held = position;
    this.reference = position;
    this.shown = position;
    for (const track of this.tracks) track.failing = false;
    this.tell();
    this.set({ playing: false, waiting: false, currentTime: position });
    this.applyGains(position, CONTROL_SMOOTHING);
  }

  stop = (): void => {
    this.stopAt(stopPosition(this.mix.range));
  };

  /**
   * Every stem to the time. Playing, the stems start again from there
   * together once the seeks stop coming; paused, they wait there.
   */
  seek = (time: number): void => {
    const target = Math.min(Math.max(0, Number.isFinite(time) ? time : 0), this.state.duration);
    this.reference = target;
    this.shown = target;
    if (this.phase === 'idle' && this.settle === null) {
      this.held = target;
      this.set({ currentTime: target });
      this.applyGains(target, CONTROL_SMOOTHING);
      return;
    }
    const now = this.now();
    const alone = now - this.lastSeek >= SEEK_SETTLE_MS && this.settle === null;
    this.lastSeek = now;
    this.halt(false);
    this.held = target;
    // Nothing sounds until the stems sound from there.
    this.set({ playing: false, waiting: true, currentTime: target });
    this.applyGains(target, CONTROL_SMOOTHING);
    if (alone) {
      this.begin(target);
      return;
    }
    this.settle = setTimeout(() => {
      this.settle = null;
      this.begin(target);
    }, SEEK_SETTLE_MS);
  };

  private readonly onFrame = (): void => {
    if (this.phase === 'idle') return;
    this.pump();
    this.frame = requestAnimationFrame(this.onFrame);
  };

  /** Seconds placed ahead of the run's time for a stem's reading. */
  private ahead(feed: Feed): number {
    return feed.next - this.runTime();
  }

  private ready(feed: Feed | null, seconds: number): boolean {
    return !feed || feed.ended || this.ahead(feed) >= seconds - 1e-9;
  }

  /**
   * The player's look at its stems: readings asked for where a stem has
   * less than AHEAD_SECONDS ahead; then, by phase, the start once every stem
   * is ready, the end, the range's end, a stall, the gains and the time.
   */
  private readonly pump = (): void => {
    const run = this.run;
    const context = this.context;
    if (this.phase === 'idle' || !run || !context) return;
    const now = this.now();
    for (const track of this.tracks) {
      const feed = track.feed;
      if (!feed) continue;
      if (feed.reading && now - feed.askedAt >= Math.min(READ_TIMEOUT_MS * 2 ** feed.lapses, READ_TIMEOUT_MAX_MS)) {
        // No answer: said, and asked again from where the stem stands.
        feed.lapses += 1;
        this.unreadableNow(track, feed);
        feed.retryAt = 0;
      }
      if (!feed.reading && !feed.ended && now >= feed.retryAt && this.ahead(feed) < AHEAD_SECONDS) this.read(track, feed);
    }
    if (this.phase === 'starting') {
      if (!this.tracks.every((track) => this.ready(track.feed, START_SECONDS))) return;
      if (context.state !== 'running') {
        // The output never started.
        if (now - this.startingSince >= READ_TIMEOUT_MS) this.fail(START_FAILED);
        return;
      }
      run.start = context.currentTime + START_LEAD;
      for (const track of this.tracks) {
        const feed = track.feed;
        if (!feed) continue;
        for (const { buffer, at } of feed.waiting.splice(0)) this.place(track, feed, buffer, at);
      }
      this.phase = 'playing';
      this.said = null;
      this.tell();
      this.set({ playing: true, waiting: false });
      return;
    }
    if (this.phase === 'stalled') {
      if (!this.tracks.every((track) => this.ready(track.feed, READY_SECONDS))) return;
      this.phase = 'playing';
      this.tell();
      this.set({ playing: true, waiting: false });
      const generation = this.generation;
      context.resume().catch(() => {
        if (generation === this.generation) this.fail(READ_FAILED);
      });
      return;
    }
    const t = run.from + this.runTime();
    const range = this.mix.range;
    if (range && crossedRangeEnd(range, this.reference, t)) {
      this.stopAt(range.end);
      return;
    }
    const { duration } = this.state;
    if (duration > 0 && t >= duration) {
      this.stopAt(duration);
      return;
    }
    if (this.tracks.some((track) => track.feed && !track.feed.ended && this.ahead(track.feed) < LOW_SECONDS)) {
      // The whole clock waits for the stem that runs short.
      this.phase = 'stalled';
      context.suspend().catch(() => undefined);
      this.tell();
      this.set({ playing: false, waiting: true, currentTime: this.getCurrentTime() });
      return;
    }
    this.applyGains(t, REGION_SMOOTHING);
    const shown = this.getCurrentTime();
    if (Math.abs(shown - this.shown) >= 0.25 || shown < this.shown) {
      this.shown = shown;
      this.set({ currentTime: shown });
    }
  };

  /** Asks a stem's reading for its next chunk. */
  private read(track: Track, feed: Feed): void {
    const run = this.run!;
    feed.reading = true;
    feed.askedAt = this.now();
    const generation = this.generation;
    const stream = feed.stream;
    stream.next(Math.round(run.rate * CHUNK_SECONDS)).then(
      (chunk) => {
        if (generation !== this.generation || track.feed !== feed || feed.stream !== stream) return;
        feed.reading = false;
        feed.lapses = 0;
        if (track.failing || track.refused) {
          // It reads again.
          track.failing = false;
          track.refused = false;
          this.tell();
        }
        this.accept(track, feed, chunk);
        this.pump();
      },
      (error: unknown) => {
        if (generation !== this.generation || track.feed !== feed || feed.stream !== stream) return;
        feed.reading = false;
        if (error instanceof StemReadError && error.refused) {
          // A file gone for less than the watch's period is seen gone by
          // this read alone: the next look that finds it brings it back.
          if (error.missing) track.fileRefused = true;
          this.refuse(track);
          return;
        }
        this.unreadableNow(track, feed);
        this.pump();
      },
    );
  }

  /**
   * A stem cannot be read now (a read failed on its way, or gave nothing in
   * time): it is said, and read again from where its placed sound ends,
   * RETRY_MS from now; the run waits for it.
   */
  private unreadableNow(track: Track, feed: Feed): void {
    feed.stream.close();
    feed.reading = false;
    feed.retryAt = this.now() + RETRY_MS;
    const run = this.run!;
    feed.stream = track.source.open(run.from + feed.next, run.rate);
    if (!track.failing) {
      track.failing = true;
      this.tell();
    }
  }

  /** A chunk came: it is placed at its time (or kept for the start), and what it tells is noted. */
  private accept(track: Track, feed: Feed, chunk: StemChunk): void {
    const run = this.run!;
    const context = this.context!;
    const frames = Math.floor(chunk.samples.length / 2);
    if (frames > 0) {
      const buffer = context.createBuffer(2, frames, chunk.rate);
      const left = buffer.getChannelData(0);
      const right = buffer.getChannelData(1);
      const samples = chunk.samples;
      for (let i = 0; i < frames; i += 1) {
        left[i] = samples[2 * i]!;
        right[i] = samples[2 * i + 1]!;
      }
      if (run.start === null) feed.waiting.push({ buffer, at: feed.next });
      else this.place(track, feed, buffer, feed.next);
      feed.next += frames / chunk.rate;
      // Sound past the length told: the length was an estimate.
      const end = run.from + feed.next;
      if (track.length !== null && end > track.length + 1e-3) {
        track.length = end;
        this.measure();
      }
    }
    if (chunk.end) {
      feed.ended = true;
      if (track.length === null) {
        track.length = run.from + feed.next;
        this.measure();
      }
    }
    // The file read is not the one told: it changed on disk.
    if (feed.stream.identity !== null && track.identity !== null && feed.stream.identity !== track.identity) void this.ask(track);
  }

  /** Places a chunk at `at` on the run's timeline; one late for its time plays from its due sample. */
  private place(track: Track, feed: Feed, buffer: AudioBuffer, at: number): void {
    const run = this.run!;
    const context = this.context!;
    const when = run.start! + at;
    const earliest = context.currentTime + LATE_LEAD;
    const offset = Math.max(0, earliest - when);
    if (offset >= buffer.duration) return;
    const node = context.createBufferSource();
    node.buffer = buffer;
    node.connect(track.gain!);
    node.start(when + offset, offset);
    const placed: Placed = { node, from: at, to: at + buffer.duration, late: offset };
    feed.placed.push(placed);
    node.onended = () => {
      const index = feed.placed.indexOf(placed);
      if (index >= 0) feed.placed.splice(index, 1);
      node.disconnect();
    };
  }
}
