// SPDX-License-Identifier: MIT
// The state behind the Separate, processing, Studio and History screens: the
// tool check, the songs picked or dropped, one separation or a queue of them,
// the jobs assistants started, the Studio session with its mixer, trims and
// exports, and the history of finished jobs.
import type {
  Analysis,
  CurrentSeparation,
  HistoryEntry,
  OutputFormat,
  RequestDevice,
  SeparateRequest,
  SeparationProgress,
  ToolCheck,
} from '../bridge/ipc';
import type { Backend, DragDropEvent, Unlisten } from '../bridge/port';
import { classifyAccountError, failureCode } from '../common/messages';
import { monotonicNow } from '../common/time';
import { resultAnalysis, resultSingTrack } from '../domain/analysis';
import { MEDIA_EXTENSIONS, bareExtensionReason, isMedia, shownFileName, stemsLabel } from '../domain/media';
import { mixSelection, mixerFor, presetMixer, type Mixer, type MixerEntry } from '../domain/mixer';
import {
  findProfile,
  goalHasChoice,
  goalOf,
  knownProfileOr,
  orderResultStems,
  profileFor,
  profileStems,
  retarget,
  type GoalId,
  type ProfileId,
  type QualityId,
} from '../domain/profiles';
import { hasAnyStem } from '../domain/stems';
import { engineReady, requestDevice, unavailableReason, type ProcessingChoice } from '../domain/tools';
import { failureCause } from '../progress/failure';
import { friendlyMessage } from '../progress/friendly';
import { mergePct } from '../progress/stages';
import {
  applyAiEvent,
  clearJobs,
  dismissPill,
  isAssistantEvent,
  markSeen,
  removeJob as removeAiJobFrom,
  setCancelling,
  type AiJob,
} from '../queue/assistant';
import {
  PREPARING_TEXT,
  addToFreshQueue,
  addToStartedQueue,
  cancelItem,
  cancelRest,
  dropCancelled,
  failItem,
  finishItem,
  firstPending,
  newItems,
  patchItem,
  progressItem,
  queueKey,
  queueRequirement,
  queueStarted,
  queueSummary,
  readyNoticeText,
  removeItem,
  requalifyPending,
  requeueRunning,
  requeueUnfinished,
  retargetItem,
  retargetPending,
  runningItem,
  startItem,
  type QueueItem,
} from '../queue/queue';
import {
  HISTORY_SAVE_FAILED,
  addHistoryDir,
  filterHidden,
  hideSession,
  pageStore,
  readHiddenSessions,
  readHistoryDirs,
  readPreferences,
  sameSessionFolder,
  writePreferences,
  type KeyValueStore,
} from '../storage/storage';
import { TrimEditor } from '../studio/trim/TrimEditor';
import { exportTrimFor, hasCuts, type Span } from '../studio/trim/trim';
import { modelsLine, engineProgressItem } from './engine';
import { Store } from './store';
import { documentView, type WindowView } from './view';

export const IDLE_TEXT = 'Añade una canción para empezar.';
export const READY_ONE_TEXT = 'Todo preparado. Elige el tipo de separación y separa tu canción.';
export const CANCELLING_TEXT = 'Cancelando. Esperando a que la separación se detenga…';
export const FINISHED_TEXT = 'Tus pistas están listas para escuchar.';
export const CANCELLED_TEXT = 'Separación cancelada. Puedes volver a empezar.';
export const STOPPED_TEXT = 'La separación se detuvo. Revisa el aviso y vuelve a intentarlo.';
export const QUEUE_DONE_TEXT = 'La cola ha terminado. Abre cada canción en el estudio.';
export const REOPENED_TEXT = 'Sesión reabierta desde el historial.';
export const JOB_FAILED = 'La separación no pudo completarse.';
export const FOLDER_DELETE_DESKTOP_ONLY = 'Eliminar carpetas solo está disponible en la aplicación de escritorio.';

/** The native side's message of a cancelled job; anything after it says what became of the job's folder. */
const NATIVE_CANCELLED = 'Separación cancelada. ';

/** The native note on a cancelled job's folder that stayed because it holds other files, if any. */
export function keptFolderNote(message: unknown): string | null {
  if (typeof message !== 'string' || !message.startsWith(NATIVE_CANCELLED)) return null;
  const note = message.slice(NATIVE_CANCELLED.length).trim();
  return note === '' ? null : note;
}

export function readyQueueText(n: number): string {
  return `Todo preparado. ${n} canciones en la cola.`;
}

export interface ReadyNotice {
  path: string;
  text: string;
}

export interface FailureInfo {
  /** What failed, as a Spanish phrase. */
  what: string;
  code: string | null;
  /** The error text it was recorded with. */
  error: string;
}

export type ExportKind = 'mix' | 'stem' | 'stems';

export interface LastExport {
  kind: ExportKind;
  path: string;
}

interface BaseState {
  desktop: boolean;
  tools: ToolCheck | null;
  checking: boolean;
  inputPath: string;
  format: OutputFormat;
  model: ProfileId;
  saveDir: string;
  processing: ProcessingChoice;
  running: boolean;
  cancelling: boolean;
  pct: number;
  stage: string;
  statusText: string;
  startedAt: number | null;
  /** When the last event of the job under way arrived (ms since the epoch), with news or not. */
  heardAt: number | null;
  outputDir: string;
  stems: Readonly<Record<string, string>>;
  analysis: Analysis | null;
  singTrack: string | null;
  resultModel: string;
  resultFormat: string;
  mixer: Mixer;
  activePreset: string | null;
  exporting: boolean;
  lastExport: LastExport | null;
  queue: readonly QueueItem[];
  queueOn: boolean;
  watching: boolean;
  aiJobs: readonly AiJob[];
  history: readonly HistoryEntry[];
  historyLoading: boolean;
  /** The listing may hold older sessions than `history`: they come with `loadMoreHistory`. */
  historyMore: boolean;
  /**
   * The folders whose drive did not answer the last listing (a hung share,
   * a stalled stick): listed without them, and listed again until they do.
   */
  historySilent: readonly string[];
  /**
   * What the native side found on its way out (a delete cut short) and put
   * back elsewhere than under its own name, as its listings said it (each
   * once): kept for the History to say.
   */
  historyReturned: readonly string[];
  error: string | null;
  /** The worker's own words behind `error`, for its details; none when the text says it all. */
  errorDetail: string | null;
  notice: string | null;
  readyNotice: ReadyNotice | null;
  /** The fallback the running job's worker announced last (its message as shown), none at its start. */
  workerNotice: string | null;
  isDragging: boolean;
}

export interface SeparationState extends BaseState {
  trim: TrimEditor;
  hasStems: boolean;
  displayStems: readonly string[];
  queueMode: boolean;
  pendingCount: number;
  doneCount: number;
  unavailable: string | null;
  foregroundRunning: boolean;
  activeModel: string;
  jobPath: string;
  canStart: boolean;
  canExportStems: boolean;
  canExportMix: boolean;
  failure: FailureInfo | null;
  /** `error` is a failed export's: the Studio may show it by its trim bar. */
  exportFailed: boolean;
}

export interface SeparationOptions {
  /** Called for each start refused because the session ended. */
  onAccountError?: () => void;
  store?: KeyValueStore | null;
  view?: WindowView;
}

interface RunOptions {
  model: string;
  format: OutputFormat;
  saveDir: string;
  device: RequestDevice;
}

type StartOutcome = { kind: 'ok' } | { kind: 'failed'; message: string; account: boolean } | { kind: 'stale' };

/** A job about to run: what its result will carry, and its folder when known. */
interface JobStart {
  profile: string;
  format: string;
  output: string | null;
}

type FinalStage = 'finished' | 'cancelled' | 'error' | 'halt';

const FINAL_STAGES: readonly string[] = ['finished', 'cancelled', 'error'];
const EMPTY_STEMS: Readonly<Record<string, string>> = Object.freeze({});
const FORMATS: readonly string[] = ['wav', 'flac', 'mp3'];
// Final events of jobs that ended are remembered to drop their stragglers.
const ENDED_JOBS_KEPT = 32;
/**
 * The History lists this many of the newest sessions first: the first
 * screen is drawn as soon for weeks of jobs as for a few. Older ones come on
 * demand, HISTORY_MORE at a time: fewer waits and listings for the user who
 * goes back weeks.
 */
export const HISTORY_PAGE = 50;
export const HISTORY_MORE = 200;
/** While a folder does not answer, the History is listed again this often. */
export const HISTORY_RETRY_MS = 3000;

function text(reason: unknown): string {
  return typeof reason === 'string' ? reason : String(reason);
}

function uniqueByKey(paths: readonly string[]): string[] {
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const path of paths) {
    const key = queueKey(path);
    if (key === '' || seen.has(key)) continue;
    seen.add(key);
    kept.push(path);
  }
  return kept;
}

/** A fallback the worker announces (another engine, the CPU), as the page shows its message. */
function workerNoticeOf(payload: SeparationProgress): string | null {
  const notice = payload.raw?.notice;
  const message = payload.message;
  if (typeof notice !== 'string' || notice === '' || typeof message !== 'string' || message === '') return null;
  return friendlyMessage(message);
}

function stemCopy(value: unknown): Record<string, string> {
  const copy: Record<string, string> = {};
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return copy;
  for (const [id, path] of Object.entries(value)) if (typeof path === 'string') copy[id] = path;
  return copy;
}

export class SeparationController extends Store<SeparationState> {
  private readonly backend: Backend;
  private readonly storage: KeyValueStore | null;
  private readonly view: WindowView;
  private readonly onAccountError: () => void;
  private readonly trim: TrimEditor;
  private base: BaseState;
  private failureRecord: FailureInfo | null = null;
  /** The last failure to show a session's folder, with that folder. */
  private folderError: { dir: string; error: string } | null = null;
  /** The error text the last failed export set; it names `error` while the two agree. */
  private exportFailure: string | null = null;

  // Read and written at once, not through the published state, so that events
  // between a final event and the next start are dropped and nothing interleaves.
  private busy = false;
  private queueRun = false;
  private cancelRequested = false;
  private cancelDelivered = false;
  private queueOptions: RunOptions | null = null;
  private currentOutput: string | null = null;
  private lastResult: { stems: Record<string, string>; analysis: Analysis | null; singTrack: string | null } | null = null;
  private finalSeen = false;
  private finalStage: FinalStage | null = null;
  /** The native note on a cancelled queue song's folder that stayed, for the queue's summary. */
  private keptNote: string | null = null;
  private runProfile = '';
  private runFormat = '';
  private exportLock = false;
  private progressReady = false;
  /** Each start gets the next number; a reply for an older one is late. */
  private generation = 0;
  /** Each listing of the history gets the next number; a reply for an older one is late. */
  private historyRequest = 0;
  /** How many sessions the History has asked for: a reload lists as many. */
  private historyWanted = HISTORY_PAGE;
  /** The next listing while a folder does not answer. */
  private historyRetry: ReturnType<typeof setTimeout> | null = null;
  private readonly startedPaths = new Map<number, string>();
  private readonly endedJobs: string[] = [];

  constructor(backend: Backend, options: SeparationOptions = {}) {
    const storage = options.store === undefined ? pageStore() : options.store;
    const prefs = readPreferences(storage);
    const base: BaseState = {
      desktop: backend.desktop,
      tools: null,
      checking: backend.desktop,
      inputPath: '',
      format: prefs.format,
      model: prefs.model,
      saveDir: prefs.saveDir,
      processing: 'auto',
      running: false,
      cancelling: false,
      pct: 0,
      stage: 'idle',
      statusText: IDLE_TEXT,
      startedAt: null,
      heardAt: null,
      outputDir: '',
      stems: EMPTY_STEMS,
      analysis: null,
      singTrack: null,
      resultModel: prefs.model,
      resultFormat: prefs.format,
      mixer: mixerFor(prefs.model),
      activePreset: 'full',
      exporting: false,
      lastExport: null,
      queue: [],
      queueOn: false,
      watching: false,
      aiJobs: [],
      history: [],
      historyLoading: false,
      historyMore: false,
      historySilent: [],
      historyReturned: [],
      error: null,
      errorDetail: null,
      notice: null,
      readyNotice: null,
      workerNotice: null,
      isDragging: false,
    };
    const trim = new TrimEditor(EMPTY_STEMS);
    super(SeparationController.derive(base, trim, null, null, false));
    this.base = base;
    this.trim = trim;
    this.backend = backend;
    this.storage = storage;
    this.view = options.view ?? documentView();
    this.onAccountError = options.onAccountError ?? (() => undefined);
    this.onDispose(trim.subscribe(() => this.set({})));
    this.onDispose(() => this.clearHistoryRetry());
    if (!backend.desktop) return;

    void this.hold(backend.listen('separation-progress', (payload) => this.onProgress(payload)), (error) =>
      this.set({ error: `No se pudo conectar con el motor: ${error}` }),
    ).then((ok) => {
      this.progressReady = ok;
      this.set({});
      if (ok) void this.followRunningJob();
    });
    void this.hold(backend.onDragDrop((event) => this.onDragDrop(event)), (error) =>
      this.set({ error: `No se pudo activar arrastrar archivos: ${error}` }),
    );
    this.onDispose(
      this.view.onChange(() => {
        if (this.view.inView()) this.set({ aiJobs: markSeen(this.base.aiJobs, monotonicNow()) });
      }),
    );
    void this.refreshTools();
  }

  // State

  private static derive(
    base: BaseState,
    trim: TrimEditor,
    failure: FailureInfo | null,
    exportFailure: string | null,
    progressReady: boolean,
  ): SeparationState {
    const hasStems = hasAnyStem(base.stems);
    const started = queueStarted(base.queue);
    const queueMode = base.queue.length > 1 || started;
    const running = runningItem(base.queue);
    const live = base.queueOn;
    const unavailable = queueMode ? queueRequirement(base.queue, base.tools) : unavailableReason(base.model, base.tools);
    const pendingCount = base.queue.filter((item) => item.status === 'pending').length;
    const displayStems = hasStems ? orderResultStems(base.stems, base.resultModel) : [...profileStems(base.model)];
    const foregroundRunning = base.running && !base.queueOn;
    const canExportStems = base.outputDir !== '' && hasStems && !foregroundRunning;
    return {
      ...base,
      pct: live ? (running?.pct ?? 0) : base.pct,
      stage: live ? (running?.stage ?? 'init') : base.stage,
      statusText: live ? (running?.statusText ?? base.statusText) : base.statusText,
      startedAt: live ? (running?.startedAt ?? null) : base.startedAt,
      trim,
      hasStems,
      displayStems,
      queueMode,
      pendingCount,
      doneCount: base.queue.filter((item) => item.status === 'done').length,
      unavailable,
      foregroundRunning,
      activeModel: running?.model ?? base.model,
      jobPath: live ? (running?.path ?? base.inputPath) : base.inputPath,
      canStart:
        (queueMode ? pendingCount > 0 : base.inputPath !== '') &&
        engineReady(base.tools) &&
        !base.running &&
        !base.checking &&
        !unavailable &&
        progressReady,
      canExportStems,
      canExportMix:
        canExportStems && mixSelection(displayStems, base.stems, base.mixer, base.activePreset).stems.length > 0,
      failure: failure && failure.error === base.error ? failure : null,
      exportFailed: exportFailure !== null && exportFailure === base.error,
    };
  }

  private set(patch: Partial<BaseState>): void {
    if (this.disposed) return;
    const previous = this.base;
    let next: BaseState = { ...previous, ...patch };
    // Details go with the error they belong to.
    if (patch.error !== undefined && patch.errorDetail === undefined) next.errorDetail = null;
    if (next.stems !== previous.stems) {
      this.trim.bind(next.stems);
      if (patch.lastExport === undefined) next.lastExport = null;
    }
    // A type the engine cannot run falls back to the usual one while idle.
    if (!this.busy && engineReady(next.tools) && unavailableReason(next.model, next.tools)) {
      next = { ...next, model: 'quality' };
      if (!hasAnyStem(next.stems)) next.mixer = mixerFor('quality');
    }
    if (next.model !== previous.model || next.format !== previous.format || next.saveDir !== previous.saveDir) {
      writePreferences({ model: next.model, format: next.format, saveDir: next.saveDir }, this.storage);
    }
    this.base = next;
    this.publish(SeparationController.derive(next, this.trim, this.failureRecord, this.exportFailure, this.progressReady));
  }

  private fail(error: string, what: string | null = null, code: string | null = null): void {
    this.failureRecord = what === null ? null : { what, code: code || null, error };
    this.set({ error });
  }

  private get singleBusy(): boolean {
    return this.busy && !this.queueRun;
  }

  /** The songs of a running queue still waiting for their turn: a close of the window asks before it drops them. */
  readonly waitingSongs = (): number =>
    this.base.queueOn ? this.base.queue.filter((item) => item.status === 'pending').length : 0;

  // Tool check

  readonly refreshTools = async (): Promise<void> => {
    if (!this.backend.desktop || this.disposed) return;
    this.set({ checking: true });
    try {
      const tools = await this.backend.invoke('detect_tools');
      this.set({ tools, checking: false });
    } catch (reason) {
      this.set({ checking: false });
      this.fail(`No se pudo comprobar el motor: ${text(reason)}`);
    }
  };

  // Songs

  private sessionCleared(): Partial<BaseState> {
    return { stems: EMPTY_STEMS, analysis: null, singTrack: null, outputDir: '' };
  }

  private chooseSong(path: string): void {
    if (this.busy) return;
    if (!isMedia(path)) {
      this.fail(bareExtensionReason(path) ?? `Archivo no compatible: ${shownFileName(path)}. Usa audio o vídeo.`);
      return;
    }
    this.failureRecord = null;
    this.set({
      ...this.sessionCleared(),
      queue: [],
      notice: null,
      inputPath: path,
      error: null,
      pct: 0,
      stage: 'idle',
      statusText: READY_ONE_TEXT,
      activePreset: 'full',
      mixer: mixerFor(this.base.model),
    });
  }

  private loadQueue(items: QueueItem[]): void {
    const first = items[0];
    if (!first) return;
    // As for one chosen song, an earlier refusal no longer applies.
    this.failureRecord = null;
    this.set({
      ...this.sessionCleared(),
      queue: items,
      notice: null,
      error: null,
      inputPath: first.path,
      statusText: readyQueueText(items.length),
      activePreset: 'full',
      mixer: mixerFor(first.model),
    });
  }

  private addSongs(paths: readonly string[]): void {
    const { queue, tools, model, inputPath } = this.base;
    if (queueStarted(queue)) {
      const reason = engineReady(tools) ? unavailableReason(model, tools) : null;
      if (reason) {
        this.fail(reason);
        return;
      }
      this.set({ queue: addToStartedQueue(queue, paths, model) });
      return;
    }
    const baseList = queue.length > 1 ? queue : inputPath !== '' ? newItems([inputPath], model) : [];
    const list = addToFreshQueue(baseList, paths, model);
    if (list.length === 1 && list[0]) this.chooseSong(list[0].path);
    else this.loadQueue(list);
  }

  private async takePaths(paths: readonly string[], append: boolean, folders: boolean): Promise<void> {
    if (this.singleBusy) return;
    const appendMode = append || queueStarted(this.base.queue);
    const given = uniqueByKey(paths);
    const only = given[0];
    if (given.length === 0 || only === undefined) return;
    if (!appendMode && given.length === 1 && (isMedia(only) || !folders)) {
      this.chooseSong(only);
      return;
    }
    const kept: string[] = [];
    let skipped = 0;
    let emptyFolder = false;
    for (const path of given) {
      if (isMedia(path)) {
        kept.push(path);
      } else if (!folders) {
        skipped += 1;
      } else {
        try {
          const media = await this.backend.invoke('list_media', { dir: path });
          if (Array.isArray(media) && media.length > 0) kept.push(...media);
          else emptyFolder = true;
        } catch {
          skipped += 1;
        }
      }
    }
    if (this.singleBusy || this.disposed) return;
    const songs = uniqueByKey(kept);
    if (songs.length === 0) {
      const name = shownFileName(only);
      this.fail(
        given.length === 1
          ? emptyFolder
            ? `Carpeta sin audio ni vídeo compatible: ${name}.`
            : (bareExtensionReason(only) ?? `Archivo no compatible: ${name}. Usa audio o vídeo.`)
          : `Archivos no compatibles: ninguno de los ${given.length} elementos es audio o vídeo.`,
      );
      return;
    }
    if (appendMode) this.addSongs(songs);
    else if (songs.length === 1 && songs[0]) this.chooseSong(songs[0]);
    else this.loadQueue(newItems(songs, this.base.model));
    const notice =
      skipped === 0
        ? null
        : skipped === 1
          ? 'Se omitió 1 archivo no compatible.'
          : `Se omitieron ${skipped} archivos no compatibles.`;
    this.set({ notice });
  }

  readonly pickFile = async (append = false): Promise<void> => {
    if (!this.backend.desktop || this.singleBusy) return;
    let chosen: string | string[] | null;
    try {
      chosen = await this.backend.openDialog({
        multiple: true,
        filters: [{ name: 'Audio y vídeo', extensions: [...MEDIA_EXTENSIONS] }],
      });
    } catch (reason) {
      this.fail(`No se pudo abrir el archivo: ${text(reason)}`);
      return;
    }
    if (chosen === null) return;
    await this.takePaths(typeof chosen === 'string' ? [chosen] : chosen, append, false);
  };

  readonly pickFolder = async (): Promise<void> => {
    if (!this.backend.desktop || this.singleBusy) return;
    let chosen: string | string[] | null;
    try {
      chosen = await this.backend.openDialog({ directory: true, title: 'Elegir carpeta de canciones' });
    } catch (reason) {
      this.fail(`No se pudo elegir la carpeta: ${text(reason)}`);
      return;
    }
    const dir = Array.isArray(chosen) ? chosen[0] : chosen;
    if (dir === null || dir === undefined) return;
    let media: string[];
    try {
      media = await this.backend.invoke('list_media', { dir });
    } catch (reason) {
      this.fail(text(reason));
      return;
    }
    if (this.singleBusy || this.disposed) return;
    const songs = uniqueByKey(Array.isArray(media) ? media : []);
    if (songs.length === 0) {
      this.fail(`Carpeta sin audio ni vídeo compatible: ${shownFileName(dir)}.`);
    } else if (queueStarted(this.base.queue)) {
      this.addSongs(songs);
    } else if (songs.length === 1 && songs[0]) {
      this.chooseSong(songs[0]);
    } else {
      this.loadQueue(newItems(songs, this.base.model));
    }
  };

  private onDragDrop(event: DragDropEvent): void {
    if (this.singleBusy || this.disposed) return;
    const dragging = event.type === 'enter' || event.type === 'over';
    if (dragging !== this.base.isDragging) this.set({ isDragging: dragging });
    if (event.type !== 'drop') return;
    // Files the shell could not carry (names not in UTF-8) are said after
    // the others are taken, so that taking them does not clear it.
    const refused = event.refused ?? null;
    const taken = event.paths.length > 0 ? this.takePaths(event.paths, false, true) : Promise.resolve();
    if (refused !== null)
      void taken.then(() => {
        if (!this.disposed) this.fail(refused);
      });
  }

  readonly removeQueued = (path: string): void => {
    const { queue } = this.base;
    if (queueStarted(queue)) {
      const item = queue.find((entry) => entry.path === path);
      if (!item || item.status === 'running') return;
      this.set({ queue: removeItem(queue, path) });
      return;
    }
    if (this.busy) return;
    const rest = removeItem(queue, path);
    const first = rest[0];
    if (rest.length >= 2 && first) {
      this.set({ queue: rest, inputPath: first.path, statusText: readyQueueText(rest.length) });
    } else if (first) {
      this.set({ queue: [], inputPath: first.path, model: knownProfileOr(first.model), statusText: READY_ONE_TEXT });
    } else {
      this.set({ queue: [], inputPath: '', statusText: IDLE_TEXT });
    }
  };

  readonly clearQueue = (): void => {
    if (this.busy) return;
    this.set({
      queue: [],
      notice: null,
      inputPath: hasAnyStem(this.base.stems) ? this.base.inputPath : '',
      statusText: IDLE_TEXT,
    });
  };

  readonly newSession = (): void => {
    if (this.singleBusy) return;
    this.failureRecord = null;
    const patch: Partial<BaseState> = {
      ...this.sessionCleared(),
      queue: queueStarted(this.base.queue) ? this.base.queue : [],
      notice: null,
      inputPath: '',
      error: null,
      activePreset: 'full',
    };
    if (!this.queueRun) Object.assign(patch, { pct: 0, stage: 'idle', startedAt: null, statusText: IDLE_TEXT });
    this.set(patch);
  };

  // Type and options

  private setModel(model: ProfileId, extra: Partial<BaseState> = {}): void {
    const patch: Partial<BaseState> = { ...extra, model };
    if (!hasAnyStem(this.base.stems)) patch.mixer = mixerFor(model);
    this.set(patch);
  }

  readonly chooseGoal = (goal: GoalId): void => {
    if (this.busy) return;
    const { queue, model } = this.base;
    this.setModel(retarget(model, goal), queue.length > 1 ? { queue: retargetPending(queue, goal) } : {});
  };

  readonly chooseQuality = (level: QualityId): void => {
    if (this.busy) return;
    const { queue, model } = this.base;
    const { goal } = goalOf(model);
    const extra: Partial<BaseState> = queue.length > 1 ? { queue: requalifyPending(queue, level) } : {};
    if (goalHasChoice(goal)) this.setModel(profileFor(goal, level), extra);
    else if (extra.queue) this.set(extra);
  };

  readonly chooseItemGoal = (path: string, goal: GoalId): void => {
    if (this.singleBusy) return;
    const item = this.base.queue.find((entry) => entry.path === path);
    if (!item || item.status !== 'pending') return;
    this.set({ queue: retargetItem(this.base.queue, path, goal) });
  };

  readonly setFormat = (format: OutputFormat): void => {
    if (FORMATS.includes(format)) this.set({ format });
  };

  readonly setProcessing = (processing: ProcessingChoice): void => {
    this.set({ processing });
  };

  readonly pickSaveDir = async (): Promise<void> => {
    if (!this.backend.desktop || this.busy) return;
    try {
      const chosen = await this.backend.openDialog({
        directory: true,
        title: 'Guardar las pistas en…',
        ...(this.base.saveDir !== '' ? { defaultPath: this.base.saveDir } : {}),
      });
      const dir = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof dir === 'string' && dir !== '') this.set({ saveDir: dir, error: null });
    } catch (reason) {
      this.fail(`No se pudo elegir la carpeta: ${text(reason)}`);
    }
  };

  readonly clearSaveDir = (): void => {
    this.set({ saveDir: '' });
  };

  // Run

  readonly watchProgress = (watching: boolean): void => {
    this.set({ watching });
  };

  readonly start = async (): Promise<void> => {
    const state = this.getState();
    if (this.busy || !state.desktop || !this.progressReady) return;
    if (!state.queueMode && state.inputPath === '') return;
    if (!engineReady(state.tools) || state.unavailable) return;
    let queue = this.base.queue;
    if (state.queueMode) {
      queue = requeueUnfinished(queue);
      if (firstPending(queue) === null) {
        this.set({ queue });
        return;
      }
    }
    this.beginRun({ run: true });
    const { model, format, saveDir, processing, tools } = this.base;
    if (saveDir !== '') addHistoryDir(saveDir, this.storage);
    const options: RunOptions = { model, format, saveDir, device: requestDevice(processing, tools) };
    if (state.queueMode) {
      this.queueRun = true;
      this.queueOptions = options;
      this.set({ queue, running: true, cancelling: false, error: null, notice: null, queueOn: true, watching: true });
      const index = firstPending(queue);
      if (index !== null) await this.runItem(index);
      return;
    }
    this.queueRun = false;
    this.set({ running: true, cancelling: false, error: null, notice: null });
    const outcome = await this.startOne(this.base.inputPath, options, false);
    if (outcome.kind === 'stale') return;
    if (outcome.kind === 'failed') {
      this.endSingle();
      this.finalSeen = true;
      this.failureRecord = outcome.account
        ? null
        : { what: 'el inicio de la separación', code: null, error: outcome.message };
      this.set({ running: false, cancelling: false, stage: 'error', error: outcome.message });
      return;
    }
    this.sendPendingCancel();
  };

  /**
   * Resets what a run keeps. `run` starts a run: the page is busy, with no
   * cancel or failure pending. `job` starts one job of it: a new generation,
   * no final event yet, and what its result will carry. A queue's songs each
   * start only a job, so a cancel asked for between them stays pending.
   * Returns the job's generation.
   */
  private beginRun(parts: { run?: true; job?: JobStart }): number {
    if (parts.run) {
      this.busy = true;
      this.cancelRequested = false;
      this.cancelDelivered = false;
      this.failureRecord = null;
    }
    if (parts.job) {
      this.generation += 1;
      this.finalSeen = false;
      this.finalStage = null;
      this.runProfile = parts.job.profile;
      this.runFormat = parts.job.format;
      this.currentOutput = parts.job.output;
      this.lastResult = null;
    }
    return this.generation;
  }

  private endSingle(): void {
    this.busy = false;
    this.cancelRequested = false;
    this.cancelDelivered = false;
  }

  /** A cancel asked for while the start was still on its way goes out now. */
  private sendPendingCancel(): void {
    if (!this.cancelRequested || this.cancelDelivered) return;
    this.cancelDelivered = true;
    this.backend.invoke('cancel_separation').catch(() => undefined);
  }

  private async startOne(input: string, options: RunOptions, asQueueItem: boolean): Promise<StartOutcome> {
    const generation = this.beginRun({ job: { profile: options.model, format: options.format, output: null } });
    this.startedPaths.set(generation, input);
    const patch: Partial<BaseState> = {
      pct: 0,
      stage: 'init',
      startedAt: monotonicNow(),
      statusText: PREPARING_TEXT,
      workerNotice: null,
    };
    if (!asQueueItem) Object.assign(patch, this.sessionCleared());
    this.set(patch);

    const row = findProfile(options.model);
    let release: Unlisten | null = null;
    try {
      release = await this.backend.listen('engine-progress', (payload) =>
        this.onStartDownload(generation, row.label, asQueueItem, payload),
      );
    } catch {
      // Without the download texts the start still runs.
    }
    if (this.disposed) {
      release?.();
      return { kind: 'stale' };
    }
    const request: SeparateRequest = { input };
    if (options.saveDir !== '') request.outputDir = options.saveDir;
    Object.assign(request, {
      model: row.demucsModel,
      format: options.format,
      device: options.device,
      shifts: row.shifts,
      profile: row.id,
    });
    try {
      const folder = await this.backend.invoke('start_separation', { request });
      return this.onStarted(generation, typeof folder === 'string' ? folder : '', asQueueItem);
    } catch (reason) {
      const classified = classifyAccountError(text(reason));
      const account = classified.kind === 'signed-out';
      if (account) this.onAccountError();
      if (generation !== this.generation || this.finalSeen) return { kind: 'stale' };
      return { kind: 'failed', message: classified.message, account };
    } finally {
      release?.();
      this.startedPaths.delete(generation);
    }
  }

  /*
   * The start's reply can arrive after the job's final event, and in a queue
   * after the next song already started: a reply for an older start, or for a
   * run that already ended, touches neither the current run's output folder
   * nor its cancel; it only gives the finished song its folder.
   */
  private onStarted(generation: number, folder: string, asQueueItem: boolean): StartOutcome {
    if (generation !== this.generation || this.finalSeen) {
      if (asQueueItem) this.giveLateFolder(generation, folder);
      else if (generation === this.generation && this.finalStage === 'finished') this.set({ outputDir: folder });
      return { kind: 'stale' };
    }
    this.currentOutput = folder;
    if (!asQueueItem) this.set({ outputDir: folder });
    return { kind: 'ok' };
  }

  private giveLateFolder(generation: number, folder: string): void {
    const path = this.startedPaths.get(generation);
    if (path === undefined || folder === '') return;
    const index = this.base.queue.findIndex((item) => item.path === path && item.status === 'done' && !item.outputDir);
    const item = this.base.queue[index];
    if (!item) return;
    const patch: Partial<QueueItem> = { outputDir: folder };
    if (item.result) patch.result = { ...item.result, outputDir: folder };
    this.set({ queue: patchItem(this.base.queue, index, patch) });
  }

  private onStartDownload(generation: number, label: string, asQueueItem: boolean, payload: unknown): void {
    if (generation !== this.generation || this.finalSeen || this.disposed) return;
    const item = engineProgressItem(payload);
    if (!item || item.file === '') return;
    if (item.state !== 'downloading' && item.state !== 'verifying' && item.state !== 'unpacking') return;
    const statusText = modelsLine(label, item.state === 'downloading' ? item : null);
    if (asQueueItem) {
      const index = this.base.queue.findIndex((entry) => entry.status === 'running');
      if (index >= 0) this.set({ queue: patchItem(this.base.queue, index, { statusText }) });
    } else {
      this.set({ statusText });
    }
  }

  private async runItem(index: number): Promise<void> {
    const queue = startItem(this.base.queue, index, monotonicNow());
    this.set({ queue });
    const item = queue[index];
    const options = this.queueOptions;
    if (!item || !options) return;
    const outcome = await this.startOne(item.path, { ...options, model: item.model }, true);
    if (outcome.kind === 'stale' || !this.queueRun) return;
    if (outcome.kind === 'failed') {
      this.finalSeen = true;
      this.endQueueItem(outcome.account ? 'halt' : 'error', outcome.message);
      return;
    }
    this.sendPendingCancel();
  }

  private endQueueItem(stage: FinalStage, error: string | null): void {
    this.finalStage = stage;
    let queue: readonly QueueItem[] = this.base.queue;
    const index = queue.findIndex((item) => item.status === 'running');
    const item = queue[index];
    let readyNotice = this.base.readyNotice;
    if (item) {
      if (stage === 'finished') {
        const folder = this.currentOutput ?? '';
        const result = this.lastResult;
        queue = finishItem(queue, index, folder, {
          outputDir: folder,
          stems: result?.stems ?? {},
          model: this.runProfile,
          format: this.runFormat,
          analysis: result?.analysis ?? null,
          singTrack: result?.singTrack ?? null,
        });
        readyNotice = { path: item.path, text: readyNoticeText(item.path) };
      } else if (stage === 'cancelled') {
        queue = cancelItem(queue, index);
      } else if (stage === 'halt') {
        queue = requeueRunning(queue);
      } else {
        queue = failItem(queue, index, error || JOB_FAILED);
      }
    }
    this.currentOutput = null;
    let summaryList = queue;
    if (this.cancelRequested) {
      summaryList = cancelRest(queue);
      queue = dropCancelled(summaryList);
    }
    this.set({ queue, readyNotice });
    const next = firstPending(queue);
    if (stage === 'halt' || next === null) this.finishQueue(queue, summaryList);
    else void this.runItem(next);
  }

  private finishQueue(remaining: readonly QueueItem[], summaryList: readonly QueueItem[]): void {
    this.queueRun = false;
    this.busy = false;
    this.cancelRequested = false;
    this.cancelDelivered = false;
    const summary = queueSummary(summaryList);
    const patch: Partial<BaseState> = {
      queue: remaining,
      running: false,
      queueOn: false,
      watching: false,
      cancelling: false,
      pct: 0,
      stage: 'idle',
      startedAt: null,
      statusText: remaining.length > 0 ? QUEUE_DONE_TEXT : IDLE_TEXT,
    };
    if (remaining.length === 0 && !hasAnyStem(this.base.stems)) patch.inputPath = '';
    if (summary.failed) {
      this.failureRecord = null;
      patch.error = summary.text;
      patch.errorDetail = summary.detail;
      if (this.keptNote) patch.notice = this.keptNote;
    } else {
      patch.notice = this.keptNote ? `${summary.text} ${this.keptNote}` : summary.text;
    }
    this.keptNote = null;
    this.set(patch);
  }

  /*
   * A page loaded while the app runs a job (the window loads the page again
   * when its web process ended) follows that job as if it had started it:
   * the job goes on in the app, and its next events find the page busy with
   * it. An assistant's job gets its card back. The listener is registered
   * first, so a job that ends before the answer is among the ended ones.
   */
  private async followRunningJob(): Promise<void> {
    let job: CurrentSeparation | null;
    try {
      job = await this.backend.invoke('current_separation');
    } catch {
      return;
    }
    if (!job || this.disposed || this.busy || this.endedJobs.includes(job.jobId)) return;
    const stage = job.status === 'queued' ? 'init' : 'progress';
    // The job's clock runs from its real start where the app knows it (an
    // older app leaves the time out), else from now.
    const now = monotonicNow();
    const elapsed = typeof job.elapsedMs === 'number' && job.elapsedMs >= 0 ? job.elapsedMs : null;
    const startedAt = now - (elapsed ?? 0);
    if (job.ai) {
      const event = { jobId: job.jobId, stage, pct: job.pct ?? 0, message: job.message, ai: job.ai };
      const jobs = applyAiEvent(this.base.aiJobs, event, now, this.view.inView());
      this.set({
        aiJobs: elapsed === null ? jobs : jobs.map((j) => (j.jobId === job.jobId && j.status === 'running' ? { ...j, startedAt } : j)),
      });
      return;
    }
    const profile = knownProfileOr(job.profile);
    const format = FORMATS.includes(job.format ?? '') ? (job.format as OutputFormat) : this.base.format;
    this.beginRun({ run: true, job: { profile, format, output: job.outputDir } });
    this.queueRun = false;
    this.set({
      ...this.sessionCleared(),
      queue: [],
      inputPath: job.input ?? '',
      outputDir: job.outputDir ?? '',
      model: profile,
      format,
      mixer: mixerFor(profile),
      activePreset: 'full',
      running: true,
      cancelling: false,
      error: null,
      notice: null,
      workerNotice: null,
      stage,
      pct: mergePct(0, job.pct),
      startedAt,
      statusText: job.message ? friendlyMessage(job.message) : PREPARING_TEXT,
    });
  }

  private rememberEnded(jobId: string): void {
    if (jobId === '' || this.endedJobs.includes(jobId)) return;
    this.endedJobs.push(jobId);
    if (this.endedJobs.length > ENDED_JOBS_KEPT) this.endedJobs.shift();
  }

  private onProgress(payload: SeparationProgress): void {
    if (this.disposed || typeof payload !== 'object' || payload === null) return;
    if (isAssistantEvent(payload)) {
      this.set({ aiJobs: applyAiEvent(this.base.aiJobs, payload, monotonicNow(), this.view.inView()) });
      return;
    }
    const jobId = typeof payload.jobId === 'string' ? payload.jobId : '';
    const stage = typeof payload.stage === 'string' ? payload.stage : '';
    const final = FINAL_STAGES.includes(stage);
    if (!this.busy || this.finalSeen) {
      // Kept only so that a running job the page then learns of is not one
      // that has already ended.
      if (final && !this.busy) this.rememberEnded(jobId);
      return;
    }
    if (jobId !== '' && this.endedJobs.includes(jobId)) return;
    // A worker busy with one long pass repeats the same event: it is still
    // heard from, though nothing it says has changed.
    const patch: Partial<BaseState> = { heardAt: monotonicNow() };
    const notice = workerNoticeOf(payload);
    if (notice !== null) patch.workerNotice = notice;
    if (this.queueRun) {
      if (!final) patch.queue = progressItem(this.base.queue, payload);
    } else {
      patch.stage = stage;
      patch.pct = mergePct(this.base.pct, payload.pct);
      if (typeof payload.message === 'string' && payload.message !== '') patch.statusText = friendlyMessage(payload.message);
    }
    if (payload.stems !== undefined && payload.stems !== null) {
      this.lastResult = {
        stems: stemCopy(payload.stems),
        analysis: resultAnalysis(payload),
        singTrack: resultSingTrack(payload),
      };
      if (!this.queueRun) {
        Object.assign(patch, {
          stems: this.lastResult.stems,
          analysis: this.lastResult.analysis,
          singTrack: this.lastResult.singTrack,
          resultModel: this.runProfile,
          resultFormat: this.runFormat,
          mixer: mixerFor(this.runProfile),
          activePreset: 'full',
        });
      }
    }
    if (!final) {
      this.set(patch);
      return;
    }
    this.finalSeen = true;
    this.rememberEnded(jobId);
    const error = typeof payload.error === 'string' && payload.error !== '' ? payload.error : null;
    if (this.queueRun) {
      if (stage === 'cancelled') this.keptNote = keptFolderNote(payload.message);
      this.set(patch);
      this.endQueueItem(stage as FinalStage, error);
      return;
    }
    this.finalStage = stage as FinalStage;
    this.endSingle();
    Object.assign(patch, { running: false, cancelling: false });
    if (stage === 'finished') {
      Object.assign(patch, { pct: 100, statusText: FINISHED_TEXT });
      this.set(patch);
    } else if (stage === 'cancelled') {
      Object.assign(patch, { pct: 0, statusText: CANCELLED_TEXT, stems: EMPTY_STEMS });
      const kept = keptFolderNote(payload.message);
      if (kept) patch.notice = kept;
      this.set(patch);
    } else {
      // The worker's own words (FFmpeg's log, say) go to the details; the
      // app keeps them among the recent errors that reports carry.
      const cause = failureCause(error ?? JOB_FAILED);
      this.failureRecord = { what: 'la separación', code: failureCode(jobId) || null, error: cause.text };
      Object.assign(patch, { statusText: STOPPED_TEXT, error: cause.text, errorDetail: cause.detail, stems: EMPTY_STEMS });
      this.set(patch);
    }
  }

  readonly cancel = async (): Promise<void> => {
    if (!this.busy || this.base.cancelling) return;
    this.cancelRequested = true;
    const patch: Partial<BaseState> = { cancelling: true, statusText: CANCELLING_TEXT };
    const running = this.base.queue.findIndex((item) => item.status === 'running');
    if (this.queueRun && running >= 0) {
      patch.queue = patchItem(this.base.queue, running, { statusText: CANCELLING_TEXT });
    }
    this.set(patch);
    try {
      await this.backend.invoke('cancel_separation');
      this.cancelDelivered = true;
    } catch (reason) {
      if (!this.busy || this.disposed) return;
      // The start has not handed back its folder yet: the cancel goes out when it does.
      if (this.currentOutput === null && !this.finalSeen) return;
      this.cancelRequested = false;
      this.set({ cancelling: false, error: text(reason) });
    }
  };

  // Studio

  readonly setStemMixer = (stem: string, patch: Partial<MixerEntry>): void => {
    const mixer = this.base.mixer as Record<string, MixerEntry>;
    const current = mixer[stem] ?? { muted: false, solo: false, volume: 1 };
    this.set({ mixer: { ...this.base.mixer, [stem]: { ...current, ...patch } }, activePreset: null });
  };

  readonly applyPreset = (preset: string): void => {
    this.set({ activePreset: preset, mixer: presetMixer(preset, this.base.resultModel, this.getState().displayStems) });
  };

  readonly openOutput = async (): Promise<void> => {
    if (this.singleBusy || this.base.outputDir === '') return;
    try {
      await this.backend.invoke('open_in_explorer', { path: this.base.outputDir });
    } catch (reason) {
      this.fail(`No se pudo abrir la carpeta: ${text(reason)}`);
    }
  };

  readonly revealStem = async (path: string): Promise<void> => {
    try {
      await this.backend.invoke('open_in_explorer', { path });
    } catch (reason) {
      this.fail(`No se pudo mostrar la pista: ${text(reason)}`);
    }
  };

  private exportGuard(): boolean {
    return this.base.outputDir !== '' && !this.singleBusy && !this.exportLock && this.backend.desktop;
  }

  private async runExport(kind: ExportKind, run: () => Promise<string>, failed: (error: string) => void): Promise<void> {
    this.exportLock = true;
    this.failureRecord = null;
    this.set({ exporting: true, error: null });
    try {
      const path = await run();
      this.set({ lastExport: { kind, path } });
    } catch (reason) {
      failed(text(reason));
      this.exportFailure = this.base.error;
    } finally {
      this.exportLock = false;
      this.set({ exporting: false });
    }
  }

  /** Saves what plays now; `duration` is the Studio's song length. */
  readonly exportMix = async (duration: number): Promise<void> => {
    if (!this.exportGuard()) return;
    const { displayStems } = this.getState();
    const { stems, mixer, activePreset, outputDir, resultFormat } = this.base;
    const selection = mixSelection(displayStems, stems, mixer, activePreset);
    if (selection.stems.length === 0) {
      this.exportFailure = 'No se pudo exportar la mezcla: no hay ninguna pista audible.';
      this.fail(this.exportFailure);
      return;
    }
    const trimState = this.trim.state;
    const entries = selection.stems.map((entry) => {
      const id = displayStems.find((stem) => stems[stem] === entry.path);
      const trim = id !== undefined ? exportTrimFor(trimState, duration, id) : { range: trimState.range, silences: [] as Span[] };
      return { entry, trim };
    });
    const range = entries[0]?.trim.range ?? null;
    const cut = range !== null || entries.some(({ trim }) => trim.silences.length > 0);
    await this.runExport(
      'mix',
      () =>
        this.backend.invoke('export_mix', {
          request: {
            outputDir,
            stems: entries.map(({ entry, trim }) => ({ path: entry.path, gain: entry.gain, silences: trim.silences })),
            format: resultFormat,
            label: cut ? `${selection.label}-recortada` : selection.label,
            range,
            kind: 'mix',
          },
        }),
      (error) => this.fail(`No se pudo exportar la mezcla: ${error}`, 'la exportación de la mezcla'),
    );
  };

  /** Saves one stem with its cuts; `label` is the lane's name. */
  readonly exportStem = async (stem: string, label: string, duration: number): Promise<void> => {
    const path = this.base.stems[stem];
    if (!this.exportGuard() || !path || !hasCuts(this.trim.state, stem)) return;
    const trim = exportTrimFor(this.trim.state, duration, stem);
    await this.runExport(
      'stem',
      () =>
        this.backend.invoke('export_mix', {
          request: {
            outputDir: this.base.outputDir,
            stems: [{ path, gain: 1, silences: trim.silences }],
            format: this.base.resultFormat,
            label: `${label} recortada`,
            range: trim.range,
            kind: 'stem',
          },
        }),
      (error) => this.fail(`No se pudo guardar la pista recortada: ${error}`),
    );
  };

  readonly exportStems = async (): Promise<void> => {
    if (!this.exportGuard() || !hasAnyStem(this.base.stems)) return;
    await this.runExport(
      'stems',
      () =>
        this.backend.invoke('export_ni_stems', {
          request: { outputDir: this.base.outputDir, stems: { ...this.base.stems }, label: stemsLabel(this.base.inputPath) },
        }),
      (error) => this.fail(`No se pudo exportar para Traktor: ${error}`, 'la exportación para Traktor'),
    );
  };

  // History

  /**
   * Lists the newest sessions again, as many as were shown (at least a
   * page). The hidden sessions go with the request, so that none of them
   * takes a shown one's place; the ones the listing cannot tell apart
   * (letter case beyond ASCII) are dropped here.
   */
  readonly loadHistory = async (): Promise<void> => {
    await this.listHistory(Math.max(HISTORY_PAGE, this.historyWanted), false, false);
  };

  /**
   * The same listing, asked for by no one (the History shown again, a folder
   * that did not answer asked again): where sessions show already, the list
   * is not marked busy meanwhile. A mark that comes and goes tells nothing,
   * and a screen reader reads each change of it before the user's next key.
   * Nothing is asked while a listing is under way.
   */
  readonly refreshHistory = async (): Promise<void> => {
    if (this.base.historyLoading) return;
    await this.listHistory(Math.max(HISTORY_PAGE, this.historyWanted), false, this.base.history.length > 0);
  };

  /** Adds the next page of older sessions. */
  readonly loadMoreHistory = async (): Promise<void> => {
    if (this.base.historyLoading || !this.base.historyMore) return;
    await this.listHistory(HISTORY_MORE, true, false);
  };

  private async listHistory(limit: number, more: boolean, quiet: boolean): Promise<void> {
    if (!this.backend.desktop) return;
    const request = ++this.historyRequest;
    this.clearHistoryRetry();
    if (!quiet) this.set({ historyLoading: true });
    const hidden = readHiddenSessions(this.storage);
    const last = more ? this.base.history.at(-1) : undefined;
    try {
      // One more than is shown: older sessions are offered only when there are some.
      const reply = await this.backend.invoke('list_jobs', {
        extraDirs: readHistoryDirs(this.storage),
        limit: limit + 1,
        hidden,
        withStatus: true,
        ...(last ? { after: { createdAt: last.createdAt, dir: last.dir } } : {}),
      });
      if (request !== this.historyRequest) return;
      const entries = Array.isArray(reply) ? reply : reply?.entries;
      const silent = !Array.isArray(reply) && Array.isArray(reply?.notAnswering)
        ? reply.notAnswering.filter((dir): dir is string => typeof dir === 'string' && dir !== '')
        : [];
      const returned = !Array.isArray(reply) && Array.isArray(reply?.putBack)
        ? reply.putBack.filter((told): told is string => typeof told === 'string' && told !== '')
        : [];
      const list = Array.isArray(entries) ? entries : [];
      const older = list.length > limit;
      const shown = filterHidden(older ? list.slice(0, limit) : list, hidden);
      const had = new Set(this.base.history.map((entry) => entry.dir));
      const history = more ? [...this.base.history, ...shown.filter((entry) => !had.has(entry.dir))] : shown;
      this.historyWanted = Math.max(HISTORY_PAGE, history.length);
      // A page of older sessions keeps the word on the folders of the first.
      const historySilent = more ? [...new Set([...this.base.historySilent, ...silent])] : silent;
      const historyReturned = returned.length > 0
        ? [...new Set([...this.base.historyReturned, ...returned])]
        : this.base.historyReturned;
      this.set({ history, historyLoading: false, historyMore: older, historySilent, historyReturned });
      // Listed again while a folder does not answer: its sessions come when it does.
      if (historySilent.length > 0 && !this.disposed) {
        this.historyRetry = setTimeout(() => {
          this.historyRetry = null;
          if (!this.disposed) void this.refreshHistory();
        }, HISTORY_RETRY_MS);
      }
    } catch (reason) {
      if (request !== this.historyRequest) return;
      this.set({ historyLoading: false });
      this.fail(`No se pudo leer el historial: ${text(reason)}`);
    }
  }

  private clearHistoryRetry(): void {
    if (this.historyRetry === null) return;
    clearTimeout(this.historyRetry);
    this.historyRetry = null;
  }

  /** Loads a job folder into the Studio; whether it did. */
  readonly openJob = async (dir: string): Promise<boolean> => {
    if (!this.backend.desktop || this.singleBusy) return false;
    try {
      const reply = await this.backend.invoke('open_job', { dir });
      if (this.singleBusy || this.disposed) return false;
      const resultModel = knownProfileOr(reply.profile);
      const resultFormat = reply.format === 'wav' || reply.format === 'mp3' ? reply.format : 'flac';
      const patch: Partial<BaseState> = {
        inputPath: typeof reply.input === 'string' ? reply.input : '',
        stems: stemCopy(reply.stems),
        analysis: reply.analysis ?? null,
        singTrack: typeof reply.singTrack === 'string' && reply.singTrack !== '' ? reply.singTrack : null,
        outputDir: typeof reply.dir === 'string' && reply.dir !== '' ? reply.dir : dir,
        resultModel,
        resultFormat,
        mixer: presetMixer('full', resultModel),
        activePreset: 'full',
        error: null,
        queue: queueStarted(this.base.queue) ? this.base.queue : [],
      };
      if (!this.queueRun) Object.assign(patch, { pct: 0, stage: 'idle', startedAt: null, statusText: REOPENED_TEXT });
      this.failureRecord = null;
      this.set(patch);
      return true;
    } catch (reason) {
      this.fail(`No se pudo abrir la sesión: ${text(reason)}`);
      return false;
    }
  };

  readonly revealFolder = async (dir: string): Promise<void> => {
    try {
      await this.backend.invoke('open_in_explorer', { path: dir });
    } catch (reason) {
      const error = `No se pudo abrir la carpeta: ${text(reason)}`;
      this.fail(error);
      this.folderError = { dir, error };
    }
  };

  /** The folder's size in bytes, or none when it cannot be measured. */
  readonly jobSize = async (dir: string): Promise<number | null> => {
    if (!this.backend.desktop) return null;
    try {
      const size = await this.backend.invoke('job_disk_usage', { dir, extraDirs: readHistoryDirs(this.storage) });
      return typeof size === 'number' ? size : null;
    } catch {
      return null;
    }
  };

  /** None when removed, else the message to show. */
  readonly removeJob = async (dir: string, mode: 'history' | 'folder'): Promise<string | null> => {
    if (mode === 'folder') {
      if (!this.backend.desktop) return FOLDER_DELETE_DESKTOP_ONLY;
      try {
        await this.backend.invoke('delete_job', { dir, extraDirs: readHistoryDirs(this.storage) });
      } catch (reason) {
        return text(reason);
      }
    } else if (!hideSession(dir, this.storage)) {
      return HISTORY_SAVE_FAILED;
    }
    // A failure to show that session's folder goes with the session.
    const folderError = this.folderError;
    const stale = folderError !== null && folderError.error === this.base.error && sameSessionFolder(folderError.dir, dir);
    this.set({ history: this.base.history.filter((entry) => !sameSessionFolder(entry.dir, dir)), ...(stale ? { error: null } : {}) });
    if (sameSessionFolder(this.base.outputDir, dir)) this.newSession();
    return null;
  };

  readonly openFinished = async (path: string): Promise<boolean> => {
    if (this.singleBusy) return false;
    const item = this.base.queue.find((entry) => entry.path === path && entry.status === 'done');
    if (!item) return false;
    const result = item.result;
    if (result && Object.values(result.stems).some((p) => typeof p === 'string' && p !== '')) {
      this.failureRecord = null;
      this.set({
        inputPath: item.path,
        stems: { ...result.stems },
        analysis: result.analysis,
        singTrack: result.singTrack,
        outputDir: result.outputDir,
        resultModel: result.model,
        resultFormat: result.format,
        mixer: mixerFor(result.model),
        activePreset: 'full',
        error: null,
      });
      return true;
    }
    const folder = result?.outputDir || item.outputDir;
    return folder ? this.openJob(folder) : false;
  };

  // Assistant jobs

  private aiJob(jobId: string): AiJob | undefined {
    return this.base.aiJobs.find((job) => job.jobId === jobId);
  }

  readonly cancelAiJob = async (jobId: string): Promise<void> => {
    const job = this.aiJob(jobId);
    if (!job || job.status !== 'running' || job.cancelling) return;
    this.set({ aiJobs: setCancelling(this.base.aiJobs, jobId, true) });
    try {
      await this.backend.invoke('cancel_separation');
    } catch (reason) {
      this.set({ aiJobs: setCancelling(this.base.aiJobs, jobId, false) });
      this.fail(text(reason));
    }
  };

  readonly retryAiJob = async (jobId: string): Promise<void> => {
    try {
      await this.backend.invoke('retry_ai_job', { jobId });
    } catch (reason) {
      this.fail(text(reason));
    }
  };

  readonly openAiJob = async (jobId: string): Promise<boolean> => {
    const job = this.aiJob(jobId);
    if (!job || job.status !== 'done' || job.outputDir === '') return false;
    this.dismissAiPill(jobId);
    return this.openJob(job.outputDir);
  };

  readonly revealAiFolder = async (jobId: string): Promise<void> => {
    const job = this.aiJob(jobId);
    if (job && job.outputDir !== '') await this.revealFolder(job.outputDir);
  };

  readonly dismissAiPill = (jobId: string): void => {
    this.set({ aiJobs: dismissPill(this.base.aiJobs, jobId) });
  };

  readonly removeAiJob = (jobId: string): void => {
    this.set({ aiJobs: removeAiJobFrom(this.base.aiJobs, jobId) });
  };

  readonly clearAiJobs = (): void => {
    this.set({ aiJobs: clearJobs(this.base.aiJobs) });
  };

  // Notices

  readonly dismissError = (): void => {
    this.failureRecord = null;
    this.set({ error: null });
  };

  readonly dismissNotice = (): void => {
    this.set({ notice: null });
  };

  readonly dismissReady = (): void => {
    this.set({ readyNotice: null });
  };
}
