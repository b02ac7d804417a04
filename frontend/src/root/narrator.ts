// SPDX-License-Identifier: MIT
// What the page tells a screen reader by itself as its state moves on: the
// window's stage (sign-in, set-up, the application), the workspace's screen,
// the separation's news (stages, ends, a queue's songs, fallbacks), a new
// failure or notice, and the songs the user chose.
//
// The root asks it while it draws the page, before the page changes: a new
// stage or screen is said at once, so that it reaches the screen reader
// ahead of the hundreds of accessibility events the new screen brings (a
// screen reader reads them one after the other: a name said after them came
// seconds late); other news is gathered a moment (announcer.ts). It sees the
// state as the page is drawn from it, each change once, never a state that a
// state holder passes through within one task. And it remembers what it said
// for the life of the page: what was said or shown before a sign-out, and
// the news of a screen drawn again, are not said again.
import { monotonicNow } from '../common/time';
import type { AccountControllerState } from '../controllers/AccountController';
import type { EngineSetupState } from '../controllers/EngineSetupController';
import { READY_ONE_TEXT, type SeparationState } from '../controllers/SeparationController';
import { displayName, listText } from '../common/messages';
import { shownFileName } from '../domain/media';
import { queueStarted } from '../queue/queue';
import {
  NOTHING_HEARD,
  nextAnnouncements,
  tellsAnEnd,
  withSaid,
  type Announcement,
  type Heard,
} from '../separate/announce';
import { announce, announceNow, markSaid, withdraw, type SaidOrder } from '../ui/announcer';
import { screenFor, screenName, type RootFlags, type Screen } from './navigation';

export type Stage = 'loading' | 'signin' | 'setup' | 'app';

/** The window's stage: the account check, the sign-in, the engine set-up, or the application. */
export function stageOf(account: Pick<AccountControllerState, 'loaded' | 'state'>, setup: Pick<EngineSetupState, 'needsInstall'>): Stage {
  if (!account.loaded) return 'loading';
  if (!account.state.signedIn) return 'signin';
  return setup.needsInstall ? 'setup' : 'app';
}

/** What is said when the window moves from one stage to another by itself. */
export function stageNews(before: Stage, now: Stage, name: string): string | null {
  if (now === 'signin') return before === 'loading' ? null : 'Sesión cerrada. Inicia sesión para seguir.';
  if (before === 'signin') return name === '' ? 'Sesión iniciada.' : `Sesión iniciada como ${name}.`;
  if (before === 'setup' && now === 'app') return 'TRAKO está listo para separar.';
  return null;
}

/** The songs chosen to separate: the queue's, or the one chosen song (not a session's). */
export function chosenSongs(s: Pick<SeparationState, 'queue' | 'inputPath' | 'statusText'>): string[] {
  if (s.queue.length > 0) return s.queue.map((item) => item.path);
  return s.statusText === READY_ONE_TEXT && s.inputPath !== '' ? [s.inputPath] : [];
}

/** How the songs `added` to those chosen before are told; none when nothing was added. */
export function chosenNews(added: readonly string[], total: number, started: boolean): string | null {
  if (added.length === 0) return null;
  const names = added.map((path) => `«${shownFileName(path)}»`);
  if (started) {
    return added.length === 1 ? `Añadida a la cola: ${names[0]}.` : `${added.length} canciones añadidas a la cola.`;
  }
  if (total === 1) return `Canción elegida: ${names[0]}.`;
  if (added.length > 3) return `${total} canciones elegidas.`;
  return `${total} canciones elegidas: ${listText(names)}.`;
}

/** The marks of the notices whose news the narrator tells (the page's elements carry them). */
export const NOTICE_MARKS = {
  error: 'separation-error',
  notice: 'separation-notice',
  account: 'account-notice',
} as const;

interface Source<S> {
  getState(): S;
}

export interface NarratorInputs {
  account: Source<AccountControllerState>;
  setup: Source<EngineSetupState>;
  separation: Source<SeparationState>;
  navigation: Source<RootFlags>;
}

interface Said {
  text: string;
  order: SaidOrder;
  topic?: string | null;
}

/** The topic of the followed job's stage and end (announcer.ts). */
const STATUS_TOPIC = 'separation-status';

export class Narrator {
  private stage: Stage | null = null;
  private screen: Screen | null = null;
  private heard: Heard = NOTHING_HEARD;
  private notices: Record<keyof typeof NOTICE_MARKS, string | null> = { error: null, notice: null, account: null };
  private chosen: readonly string[] = [];
  private nextId = 1;
  /** The separation's news said lately, for the status region's readers. */
  said: readonly Announcement[] = [];

  constructor(private readonly inputs: NarratorInputs) {}

  /** Says what changed since the last call; twice with the same state, the second says nothing. */
  update(): void {
    const a = this.inputs.account.getState();
    const e = this.inputs.setup.getState();
    const s = this.inputs.separation.getState();
    const texts: Said[] = [];

    const stage = stageOf(a, e);
    const newStage = stage !== this.stage;
    if (newStage) {
      const news = this.stage === null ? null : stageNews(this.stage, stage, displayName(a.state));
      // The set-up's last milestone is no news once TRAKO is ready.
      if (this.stage === 'setup') withdraw('setup');
      if (news) texts.push({ text: news, order: 'lead' });
      this.stage = stage;
    }
    const app = stage === 'app';
    // Until the engine's status is known the set-up may still take the window.
    const screen = app && e.loaded ? screenFor(s, this.inputs.navigation.getState()) : null;

    // Each news is taken in as it comes; only in the application is it said.
    const step = nextAnnouncements(this.heard, s, screen === 'processing');
    this.heard = step.heard;
    const chosen = chosenSongs(s);
    const added = chosen.filter((path) => !this.chosen.includes(path));
    this.chosen = chosen;
    const news = chosenNews(added, chosen.length, queueStarted(s.queue));
    if (app && news) texts.push({ text: news, order: 'lead' });
    if (app) {
      // The job's stage or end is one topic: an end said with the last stage
      // not said yet takes its place.
      for (const text of step.said) {
        texts.push({ text, order: tellsAnEnd(text) ? 'lead' : 'news', topic: text === step.heard.status ? STATUS_TOPIC : null });
      }
      if (step.said.length > 0) {
        this.said = withSaid(this.said, step.said, monotonicNow(), this.nextId);
        this.nextId += step.said.length;
      }
    }
    // A failure or a note after the end that brought it (a queue's summary).
    const notices = { error: s.error, notice: s.notice, account: a.notice };
    for (const key of Object.keys(NOTICE_MARKS) as (keyof typeof NOTICE_MARKS)[]) {
      const text = notices[key];
      if (text === this.notices[key]) continue;
      this.notices[key] = text;
      if (text === null) continue;
      markSaid(NOTICE_MARKS[key], text);
      if (app) texts.push({ text, order: 'lead' });
    }
    const newScreen = screen !== null && screen !== this.screen;
    if (newScreen) texts.push({ text: screenName(screen, s), order: 'screen' });
    this.screen = screen;

    if (newStage || newScreen) announceNow(texts);
    else for (const { text, order, topic } of texts) announce(text, order, topic ?? null);
  }
}
