// SPDX-License-Identifier: MIT
// Plays the stems of one session in step: one media element per stem, all
// routed through one audio context with a gain node each. Stems may differ in
// length: the longest is the clock, and a stem shorter than the position
// rests, silent at its end, until a seek or a start brings the position back
// within it. They stay together because they start, seek and stop together;
// nothing corrects drift.
import type { Span } from '../bridge/ipc';
import { timeText } from '../common/time';
import type { MixerEntry } from '../domain/mixer';
import { STEM_IDS } from '../domain/stems';
import { crossedRangeEnd, playStartPosition, stemGainsAt, stopPosition } from './trim/trim';
import { laneLabel } from './view';

export const READ_FAILED = 'No se pudo leer una pista. Comprueba los archivos de la carpeta de salida.';
export const START_FAILED = 'Una pista no pudo reproducirse. Vuelve a intentarlo o revisa la carpeta de salida.';

/** What the Studio says of a stem whose file changed on disk while it played. */
export function changedText(label: string, length: number): string {
  return `La pista ${label} cambió en el disco mientras sonaba: ahora dura ${timeText(length)}.`;
}

/**
 * How far apart a stem's end and where it stopped may lie before its file
 * counts as changed: an estimated length (a stream without an index) may be
 * a little off, a shortened file is off by far more.
 */
const LENGTH_SLACK = 1;

/** Smoothing of gain changes from the controls and of the muted regions while playing. */
export const CONTROL_SMOOTHING = 0.015;
export const REGION_SMOOTHING = 0.004;

/**
 * A stem that shows no progress this long while it should be playing is
 * stalled: its request never finishes, or the web view's pipeline stops
 * under load and does not come back by itself. Each recovery without
 * progress since doubles the wait, so a machine that is merely slow to start
 * is not reloaded over and over.
 */
export const STALL_MS = 2500;
/**
 * Recoveries that bring no progress before the player gives up: a stem whose
 * file stops for good is told as unreadable after about 17 s (2.5 + 5 + 10)
 * instead of being restarted for as long as the Studio is open, and a start
 * that a stem never answers is told as failed within the same time. Progress
 * is every stem playing forward for STALL_MS: the first bytes of a reload
 * that then stops again are none.
 */
export const STALL_RESTARTS = 2;
const WATCH_MS = 500;
/** HTMLMediaElement.HAVE_NOTHING: no data yet, the time reads 0. */
const HAVE_NOTHING = 0;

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

/** One media element of the page and, once the graph exists, its gain node. */
interface Channel {
  element: HTMLAudioElement;
  gain: GainNode | null;
}

interface Track {
  id: string;
  channel: Channel;
  /** The stem's length as its file last told it; null until its metadata came. */
  known: number | null;
  /** Where its sound stopped before that length: its file was shortened while it played. */
  cut: number | null;
}

/** Where an element was last seen moving, for the stall watch. */
interface Progress {
  time: number;
  at: number;
}

type AudioContextMaker = () => AudioContext;

/**
 * The page's audio: one audio context and one media element per lane, made
 * once and kept for the page's life; each session gives the elements new
 * sources. The web view holds a descriptor (a Unix socket) and memory for
 * every media element that has played until its garbage collector frees the
 * element, which in a long session can take dozens of sessions; new
 * elements, nodes and a new context for every session grew the page's
 * process with each Studio played. So a session that ends drops the
 * elements' sources and suspends the context, where it used to disconnect
 * the nodes and close the context, and a new session's gains are set at
 * once on the kept nodes, which still hold the last session's.
 */
export class AudioRig {
  private context: AudioContext | null = null;
  private readonly channels: Channel[] = [];

  constructor(private readonly makeContext: AudioContextMaker = () => new AudioContext()) {}

  /** The graph's context, or null before the first play. */
  get live(): AudioContext | null {
    return this.context;
  }

  /** The k-th element (from 0), made on first use. */
  channel(index: number): Channel {
    while (this.channels.length <= index) {
      const element = new Audio();
      element.crossOrigin = 'anonymous';
      element.preload = 'metadata';
      const channel: Channel = { element, gain: null };
      if (this.context) this.connect(channel, this.context);
      this.channels.push(channel);
    }
    return this.channels[index]!;
  }

  /** The context, made on the first play with a source and a gain node per element. */
  graph(): AudioContext {
    if (!this.context) {
      const context = this.makeContext();
      this.context = context;
      for (const channel of this.channels) this.connect(channel, context);
    }
    return this.context;
  }

  /** Stops the context's output while nothing can play. */
  suspend(): void {
    this.context?.suspend().catch(() => undefined);
  }

  private connect(channel: Channel, context: AudioContext): void {
    const source = context.createMediaElementSource(channel.element);
    channel.gain = context.createGain();
    source.connect(channel.gain).connect(context.destination);
    channel.element.volume = 1;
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

export class StemPlayer {
  private state: PlayerState = IDLE;
  private facts: PlayerFacts = IDLE_FACTS;
  private readonly listeners = new Set<() => void>();
  private tracks: Track[] = [];
  private applied = new Map<string, number>();
  private reference = 0;
  private generation = 0;
  private starting = false;
  private fresh = false;
  private frame = 0;
  private mix: PlayerMix = { mixer: {}, silences: {}, range: null };
  private released: (() => void)[] = [];
  private watchdog: ReturnType<typeof setInterval> | null = null;
  private progress: Progress[] = [];
  private stallWait = STALL_MS;
  /** Recoveries since the stems last played on steadily. */
  private restarts = 0;
  /** Since when every stem has been seen playing forward. */
  private steadySince: number | null = null;
  /** The position a restart after a stall resumes from, until the stems move again. */
  private restartAt: number | null = null;
  /** Whether a start since the user's last press has had every stem's answer. */
  private answered = false;
  /** Stems the watch gave up on: the user's next start loads them again. */
  private unreadable = new Set<Track>();
  /** Stems whose file changed while they played: the next seek or start loads them again. */
  private changed = new Set<Track>();
  /** Stems kept silent at their end: the position lies past them. */
  private resting = new Set<Track>();

  constructor(
    private readonly source: (path: string) => string,
    private readonly rig: AudioRig = sharedAudioRig(),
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

  /** The stem's length as far as it can play: where it stopped short, else its file's length; null unknown. */
  private lengthOf(track: Track): number | null {
    return track.cut ?? track.known;
  }

  /**
   * The clock: the longest stem (the first in catalog order among equals, or
   * when no length is known yet), so that the end of the longest is the end.
   */
  private get clockTrack(): Track | null {
    let clock: Track | null = null;
    let longest = -1;
    for (const track of this.tracks) {
      const length = this.lengthOf(track) ?? -1;
      if (clock === null || length > longest) {
        clock = track;
        longest = length;
      }
    }
    return clock;
  }

  private get clock(): HTMLAudioElement | null {
    return this.clockTrack?.channel.element ?? null;
  }

  /**
   * Whether a stem has nothing to play at `position`: it lies at or past its
   * end. A stem reading its file again is asked to play, and rests once its
   * file tells it is too short.
   */
  private pastEnd(track: Track, position: number): boolean {
    const length = this.lengthOf(track);
    return length !== null && track.channel.element.readyState !== HAVE_NOTHING && position >= length - 0.05;
  }

  /** The session's length: the longest stem's. */
  private measure(): void {
    let longest = 0;
    for (const track of this.tracks) longest = Math.max(longest, this.lengthOf(track) ?? 0);
    this.set({ duration: longest });
  }

  /** Takes a new stems map: everything before it is released. */
  load(stems: Readonly<Record<string, string>>): void {
    this.release();
    this.state = IDLE;
    this.facts = IDLE_FACTS;
    for (const listener of [...this.listeners]) listener();
    for (const id of STEM_IDS) {
      const path = stems[id];
      if (typeof path !== 'string' || path === '') continue;
      const channel = this.rig.channel(this.tracks.length);
      channel.element.src = this.source(path);
      this.tracks.push({ id, channel, known: null, cut: null });
    }
    for (const track of this.tracks) this.watch(track);
    this.applyGains(0, 0);
    // The mix held here is still the last session's: the new session's
    // first mix is set at once, not faded to from the old gains.
    this.fresh = true;
  }

  private watch(track: Track): void {
    const { element } = track.channel;
    const on = (name: string, handler: () => void) => {
      element.addEventListener(name, handler);
      this.released.push(() => element.removeEventListener(name, handler));
    };
    on('timeupdate', () => {
      // A clock loading its file again after a stall reads 0 meanwhile.
      if (track === this.clockTrack && element.readyState !== HAVE_NOTHING) this.set({ currentTime: element.currentTime });
    });
    on('ended', () => this.ended(track));
    // A new length: from the file's metadata, read first or again, or from
    // the web view as it plays. Only a length read anew, or one that now
    // ends where the others stand, is the file's change; the web view may
    // refine an estimate as it goes.
    const learn = (read: boolean) => {
      const d = element.duration;
      if (!Number.isFinite(d) || d <= 0) return;
      const before = track.known;
      track.known = d;
      const here = this.positionBesides(track);
      const endsHere = before !== null && d < before && here !== null && d <= here + LENGTH_SLACK;
      if (before !== null && Math.abs(d - before) > LENGTH_SLACK && (read || endsHere)) this.tell(track);
      this.measure();
      // Read again longer than it was: a stem resting past its old end joins in.
      if (this.state.playing && !this.starting && this.resting.has(track) && !this.pastEnd(track, this.getCurrentTime())) {
        this.resting.delete(track);
        this.rejoin(this.getCurrentTime());
      }
    };
    on('loadedmetadata', () => learn(true));
    on('durationchange', () => learn(false));
    // Whatever was under way, a start or a restart included: every stem
    // stops with the player.
    on('error', () => this.fail(READ_FAILED));
  }

  /** Where the other stems stand: the clock's time, or the furthest of those playing; null when none tells. */
  private positionBesides(track: Track): number | null {
    const clock = this.clockTrack;
    if (clock && clock !== track && clock.channel.element.readyState !== HAVE_NOTHING) return clock.channel.element.currentTime;
    let furthest: number | null = null;
    for (const other of this.tracks) {
      const element = other.channel.element;
      if (other === track || this.resting.has(other) || element.readyState === HAVE_NOTHING) continue;
      furthest = Math.max(furthest ?? 0, element.currentTime);
    }
    return furthest;
  }

  /** Says that a stem's file changed while it played; its next seek or start reads it again. */
  private tell(track: Track): void {
    this.changed.add(track);
    const length = this.lengthOf(track);
    if (length !== null) this.set({ error: changedText(laneLabel(track.id, this.tracks.length), length) });
  }

  /**
   * A stem reached its end. The clock's end is the session's; another's is
   * its own, unless the stems stood short of its length: its file was
   * shortened while it played (the web view then ends the stem, and may put
   * its time at its old length), which is said, and the stem rests from
   * there while the others play on.
   */
  private ended(track: Track): void {
    const at = this.positionBesides(track) ?? track.channel.element.currentTime;
    const length = this.lengthOf(track);
    if (length !== null && at < length - LENGTH_SLACK) {
      track.cut = at;
      this.tell(track);
      this.measure();
    }
    this.resting.add(track);
    if (track !== this.clockTrack || !this.state.playing) return;
    this.halt();
    this.set({ playing: false, currentTime: this.lengthOf(track) ?? at });
  }

  /**
   * Lets the session go: the elements stop and drop their sources, and the
   * context is suspended. The elements, their nodes and the context stay
   * with the page's rig for the next session rather than being disconnected
   * and closed (see AudioRig).
   */
  release(): void {
    this.generation += 1;
    this.starting = false;
    cancelAnimationFrame(this.frame);
    this.unwatchProgress();
    for (const undo of this.released.splice(0)) undo();
    for (const { channel } of this.tracks) {
      channel.element.pause();
      channel.element.removeAttribute('src');
      channel.element.load();
    }
    this.tracks = [];
    this.applied = new Map();
    this.restartAt = null;
    this.unreadable.clear();
    this.changed.clear();
    this.resting.clear();
    this.resetStallWatch();
    this.rig.suspend();
  }

  dispose(): void {
    this.release();
    this.listeners.clear();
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

  getCurrentTime = (): number => {
    const clock = this.clock;
    if (!clock) return 0;
    // A clock loading its file again after a stall reads 0 meanwhile.
    if (this.restartAt !== null && clock.readyState === HAVE_NOTHING) return this.restartAt;
    return clock.currentTime;
  };

  /** A smoothing of 0 sets the gains at once (a new session, a new graph). */
  private applyGains(time: number, smoothing: number): void {
    const ids = this.tracks.map((track) => track.id);
    const gains = stemGainsAt(ids, this.mix.mixer, this.mix.silences, time);
    const context = this.rig.live;
    for (const { id, channel } of this.tracks) {
      const gain = gains[id] ?? 0;
      if (this.applied.get(id) === gain) continue;
      this.applied.set(id, gain);
      if (channel.gain && context) {
        const param = channel.gain.gain;
        if (smoothing > 0) {
          param.setTargetAtTime(gain, context.currentTime, smoothing);
        } else {
          param.cancelScheduledValues(0);
          param.setValueAtTime(gain, context.currentTime);
        }
      } else {
        channel.element.volume = gain;
      }
    }
  }

  /** Ends any start under way and stops every element. */
  private halt(): void {
    this.generation += 1;
    this.starting = false;
    this.pauseAll();
  }

  /** Stops everything and tells why: the state, the sound and the position agree. */
  private fail(error: string): void {
    const at = this.getCurrentTime();
    this.halt();
    this.restartAt = null;
    this.set({ playing: false, error, currentTime: at });
  }

  private pauseAll(): void {
    cancelAnimationFrame(this.frame);
    this.unwatchProgress();
    for (const { channel } of this.tracks) channel.element.pause();
  }

  /**
   * Every stem to `time`; one that is shorter rests at its end. A stem whose
   * length is not known yet takes the time as where it will start.
   */
  private moveAll(time: number): void {
    for (const track of this.tracks) this.place(track, time);
  }

  private place(track: Track, time: number): void {
    const length = this.lengthOf(track);
    const element = track.channel.element;
    if (this.pastEnd(track, time)) {
      this.resting.add(track);
      if (!element.paused) element.pause();
      element.currentTime = length ?? time;
    } else {
      this.resting.delete(track);
      element.currentTime = time;
    }
  }

  /** The stems that changed on disk read their files again; true when there were any. */
  private reloadChanged(): boolean {
    if (this.changed.size === 0) return false;
    for (const track of this.changed) {
      track.cut = null;
      track.channel.element.load();
    }
    this.changed.clear();
    return true;
  }

  toggle = (): void => {
    if (this.state.playing) {
      // Also cancels a start under way, and a restart after a stall; the
      // reloaded stems are put back where the Studio's time stood.
      const at = this.getCurrentTime();
      const restarting = this.restartAt !== null;
      this.halt();
      this.restartAt = null;
      if (restarting) this.moveAll(at);
      this.set({ playing: false, currentTime: at });
      return;
    }
    if (this.tracks.length === 0 || this.starting) return;
    // The user's own start tries again from scratch, after a give-up too:
    // the stems that could not be read load their file again first.
    this.resetStallWatch();
    this.answered = false;
    const clock = this.clock;
    const position = playStartPosition(this.mix.range, this.getCurrentTime(), clock?.ended ?? false);
    let reloaded = this.reloadChanged();
    for (const track of this.tracks) {
      const element = track.channel.element;
      if (element.error === null && !this.unreadable.has(track)) continue;
      element.load();
      reloaded = true;
    }
    this.unreadable.clear();
    if (reloaded) this.restartAt = position;
    // Playing from the press, not from the last stem's answer: the button
    // and the stems that start at once agree, and a press during the start
    // stops it. The last error goes with the press.
    this.set({ playing: true, error: null });
    void this.play();
  };

  private resetStallWatch(): void {
    this.stallWait = STALL_MS;
    this.restarts = 0;
    this.steadySince = null;
  }

  /** Starts every element together, at `restartAt` when set (a restart after a stall or a reload). */
  private async play(): Promise<void> {
    if (this.tracks.length === 0 || this.starting) return;
    this.starting = true;
    const generation = this.generation;
    this.watchProgress();
    try {
      if (!this.rig.live) {
        // Every new node receives its gain.
        this.rig.graph();
        this.applied = new Map();
        this.applyGains(this.getCurrentTime(), 0);
      }
      await this.rig.graph().resume().catch(() => undefined);
      if (generation !== this.generation) return;
      const clock = this.clock;
      const position = this.restartAt ?? playStartPosition(this.mix.range, clock?.currentTime ?? 0, clock?.ended ?? false);
      this.moveAll(position);
      this.reference = position;
      this.applyGains(position, CONTROL_SMOOTHING);
      // A stem at its end would start over from 0 if asked to play.
      const starting = this.tracks.filter((track) => !this.resting.has(track));
      const results = await Promise.allSettled(starting.map(({ channel }) => channel.element.play()));
      if (generation !== this.generation) {
        // Unless a newer start (a restart after a stall) owns them now.
        if (!this.starting && !this.state.playing) this.pauseAll();
        return;
      }
      if (results.some((result) => result.status === 'rejected')) {
        this.fail(START_FAILED);
        return;
      }
      this.answered = true;
      this.set({ playing: true, currentTime: this.getCurrentTime() });
      // A seek while the stems started may have brought a resting stem back in.
      this.rejoin(this.getCurrentTime());
      cancelAnimationFrame(this.frame);
      this.frame = requestAnimationFrame(this.tick);
    } finally {
      if (generation === this.generation) this.starting = false;
    }
  }

  private readonly tick = (): void => {
    if (!this.state.playing) return;
    const t = this.getCurrentTime();
    const range = this.mix.range;
    if (range && crossedRangeEnd(range, this.reference, t)) {
      this.stopAt(range.end);
      return;
    }
    this.applyGains(t, REGION_SMOOTHING);
    this.frame = requestAnimationFrame(this.tick);
  };

  /** Watches every element for progress while a start is under way or the stems play. */
  private watchProgress(): void {
    const now = performance.now();
    this.progress = this.tracks.map(({ channel }) => ({ time: channel.element.currentTime, at: now }));
    this.watchdog ??= setInterval(this.check, WATCH_MS);
  }

  private unwatchProgress(): void {
    if (this.watchdog !== null) clearInterval(this.watchdog);
    this.watchdog = null;
  }

  private readonly check = (): void => {
    if (!this.starting && !this.state.playing) {
      this.unwatchProgress();
      return;
    }
    const now = performance.now();
    const stalled: Track[] = [];
    let allForward = !this.starting;
    this.tracks.forEach((track, index) => {
      const element = track.channel.element;
      const seen = (this.progress[index] ??= { time: element.currentTime, at: now });
      // Silent at its end by design: nothing to watch.
      if (this.resting.has(track)) {
        seen.time = element.currentTime;
        seen.at = now;
        return;
      }
      if (!element.ended && !(element.currentTime > seen.time)) allForward = false;
      if (element.ended || element.currentTime !== seen.time) {
        seen.time = element.currentTime;
        seen.at = now;
      } else if (now - seen.at >= this.stallWait) {
        stalled.push(track);
      }
    });
    // Every stem playing forward again, not merely moved by a start. Once
    // they have for a while, the recoveries have worked: the next stall gets
    // the short wait and the whole count of recoveries.
    if (allForward) {
      this.restartAt = null;
      this.steadySince ??= now;
      if (now - this.steadySince >= STALL_MS) {
        this.stallWait = STALL_MS;
        this.restarts = 0;
      }
    } else {
      this.steadySince = null;
    }
    if (stalled.length > 0) this.recover(stalled);
  };

  /**
   * Starts over after a stall: every element stops, the stalled ones load
   * their file again, and all start together from the furthest point the
   * stems that still play had reached, so they stay in step and nothing
   * heard is heard again (a stalled clock's time stands still while the
   * others play on). The button keeps showing playback meanwhile. After
   * STALL_RESTARTS recoveries without progress the player stops there and
   * tells the stem unreadable, as for a file that cannot be read, or, when
   * the stems never all answered the user's start, the start failed.
   */
  private recover(stalled: readonly Track[]): void {
    const position = this.resumePosition(new Set(stalled));
    const range = this.mix.range;
    if (range && crossedRangeEnd(range, this.reference, position)) {
      this.stopAt(range.end);
      return;
    }
    if (this.restarts >= STALL_RESTARTS) {
      for (const track of stalled) this.unreadable.add(track);
      this.stopAt(position, this.answered ? READ_FAILED : START_FAILED);
      return;
    }
    this.restarts += 1;
    this.restartAt = position;
    this.stallWait *= 2;
    this.halt();
    for (const { channel } of stalled) channel.element.load();
    void this.play();
  }

  /** The furthest time of the stems that did not stall; the Studio's time when none tells one. */
  private resumePosition(stalled: ReadonlySet<Track>): number {
    // A reloaded element tells no time until it has its file again.
    let position = this.restartAt ?? this.getCurrentTime();
    for (const track of this.tracks) {
      const element = track.channel.element;
      if (stalled.has(track) || this.resting.has(track) || element.readyState === HAVE_NOTHING) continue;
      position = Math.max(position, element.currentTime);
    }
    return position;
  }

  /** Stops every element at `position`, ending any start or restart under way. */
  private stopAt(position: number, error?: string): void {
    this.halt();
    this.restartAt = null;
    this.moveAll(position);
    this.reference = position;
    this.set(error === undefined ? { playing: false, currentTime: position } : { playing: false, currentTime: position, error });
  }

  stop = (): void => {
    const position = stopPosition(this.mix.range);
    this.stopAt(position);
    this.applyGains(position, CONTROL_SMOOTHING);
  };

  /**
   * Every stem to the time, whatever it knows of its length: one left where
   * it was would play on from there out of step. Playing, the stems that
   * were resting and lie within their length again start there, and those
   * now past their end rest; a stem whose file changed reads it again first,
   * and all start over together from the time.
   */
  seek = (time: number): void => {
    const target = Math.min(Math.max(0, Number.isFinite(time) ? time : 0), this.state.duration);
    this.reference = target;
    this.set({ currentTime: target });
    if (this.state.playing && this.reloadChanged()) {
      this.halt();
      this.restartAt = target;
      this.moveAll(target);
      this.applyGains(target, CONTROL_SMOOTHING);
      void this.play();
      return;
    }
    if (this.restartAt !== null) this.restartAt = target;
    this.moveAll(target);
    this.applyGains(target, CONTROL_SMOOTHING);
    if (this.state.playing && !this.starting) this.rejoin(target);
  };

  /** While playing: the stems that lie within their length at `time` and stand still start there. */
  private rejoin(time: number): void {
    for (const track of this.tracks) {
      const element = track.channel.element;
      if (this.resting.has(track) || !element.paused) continue;
      if (Math.abs(element.currentTime - time) > 0.01) element.currentTime = time;
      // A stem that refuses is met by the stall watch, as at a start.
      element.play().catch(() => undefined);
    }
  }
}
